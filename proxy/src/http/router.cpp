/*
 * Matches a method and path against the route table by scanning every route for an exact path
 * match. The first route whose method also matches wins at once. A HEAD request falls back to the
 * path's GET route. Otherwise the methods seen for the path make up the allow list.
 */
#include "http/router.h"

namespace tolvark::proxy::http {

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

Router Router::refusing_every_request(Response reply) {
  Router router({});
  router.refusal_ = std::move(reply);
  return router;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match out;
  const Route* get_route = nullptr;
  bool path_known = false;
  for (const auto& route : routes_) {
    if (route.path != path) continue;
    path_known = true;
    if (route.method == method) {
      out.kind = Match::Kind::kFound;
      out.route = &route;
      return out;
    }
    if (route.method == "GET") get_route = &route;
    // The allow list follows route order. For example, with GET /a and POST /a, a PUT /a gets
    // "GET,HEAD,POST".
    if (!out.allow.empty()) out.allow += ',';
    out.allow += route.method;
    if (route.method == "GET") out.allow += ",HEAD";
  }
  // Reached only when no route for the path names HEAD itself; the allow list is dropped because
  // the request is found.
  if (method == "HEAD" && get_route != nullptr) {
    out.kind = Match::Kind::kFound;
    out.route = get_route;
    out.head = true;
    out.allow.clear();
    return out;
  }
  out.kind = path_known ? Match::Kind::kMethodNotAllowed : Match::Kind::kNotFound;
  if (!path_known) out.allow.clear();
  return out;
}

}  // namespace tolvark::proxy::http
