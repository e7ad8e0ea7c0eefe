// The allocator settings of the tolvark-proxy program, which runs on jemalloc
// (proxy/CMakeLists.txt). jemalloc reads this text once, at its first
// allocation, before main(); MALLOC_CONF in the environment may still add to
// it.
//
// - background_thread: a thread of jemalloc's own does the purging below,
//   so no request waits on it and no request is needed to set it off.
// - dirty_decay_ms: freed pages are kept for the next requests to reuse and
//   handed back gradually over 30 s. jemalloc purges on a curve over that
//   time even under steady load; at 1 to 10 s, 64 concurrent requests of
//   1.2 MB faulted their buffers back in from the kernel so often (three to
//   four times the page faults) that the proxy served 10 to 40% fewer of
//   them per second. Memory is not kept that long once the load ends: the
//   proxy purges as soon as a second has passed in which no request began
//   or ended (quiet_release.h).
// - muzzy_decay_ms: 0, pages handed back leave the process's resident size
//   at once instead of lingering as lazily freed ones.
// - abort_conf: a setting jemalloc does not know stops the program at once
//   instead of being skipped with a warning.
//
// In builds without jemalloc (sanitizer builds) the text is never read.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:30000,muzzy_decay_ms:0,abort_conf:true";
}
