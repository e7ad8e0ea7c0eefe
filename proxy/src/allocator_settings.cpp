// The allocator settings of the tolvark-proxy program, which runs on jemalloc
// (proxy/CMakeLists.txt). jemalloc reads this text once, at its first
// allocation, before main(); MALLOC_CONF in the environment may still add to
// it.
//
// - background_thread: a thread of jemalloc's own gives freed pages back to
//   the system, so a burst of large requests leaves nothing behind even when
//   no further request comes to trigger a purge.
// - dirty_decay_ms: freed pages are kept for the next requests to reuse and
//   handed back gradually over 3 s. jemalloc purges on a curve even under
//   steady load, so at one second many concurrent large requests fault
//   their buffers back in from the kernel (three to four times the page
//   faults at 64 connections of 1.2 MB bodies, and a third fewer requests
//   per second); three seconds keeps that working set while idle memory
//   still goes back within the 5 s the memory bounds allow.
// - muzzy_decay_ms: 0, pages handed back leave the process's resident size
//   at once instead of lingering as lazily freed ones.
// - abort_conf: a setting jemalloc does not know stops the program at once
//   instead of being skipped with a warning.
//
// In builds without jemalloc (sanitizer builds) the text is never read.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:3000,muzzy_decay_ms:0,abort_conf:true";
}
