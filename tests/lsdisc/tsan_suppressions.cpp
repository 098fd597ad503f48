// ThreadSanitizer in the link-server discovery tests. libzmq and CZMQ are not
// instrumented, and zbeacon's actor thread hands messages to the caller
// through libzmq's lock-free pipes, which the sanitizer cannot see; so a
// message allocated on the actor thread and freed by the caller looks like a
// race. Memory operations made from inside those two libraries are not
// tracked; everything in this code base still is.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so.5\n"
         "called_from_lib:libczmq.so.4\n";
}
