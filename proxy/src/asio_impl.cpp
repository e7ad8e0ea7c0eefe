// The one translation unit that compiles Boost.Asio and Boost.Beast; every
// other file of the proxy only includes their headers (separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
