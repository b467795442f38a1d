// Sanitizer settings of the test programs that run the RTSP server stand-in (linked into them
// only; the sanitizers call these hooks at start-up, an ordinary build never does).
//
// ThreadSanitizer: GLib's mutexes and atomics are futex-based and invisible to TSan, so reports
// between two GLib/GStreamer threads are false positives; our own state behind the stand-in is
// guarded by std::mutex, which TSan sees.
// LeakSanitizer: GLib allocates its quark table from a library constructor at load time and
// never frees it. Uninstrumented GLib has no frame pointers, so full unwinding is needed to see
// where an allocation came from.

extern "C" const char* __tsan_default_suppressions() {
  return
      "called_from_lib:libglib-2.0.so\n"
      "called_from_lib:libgobject-2.0.so\n"
      "called_from_lib:libgio-2.0.so\n"
      "called_from_lib:libgstreamer-1.0.so\n"
      "called_from_lib:libgstbase-1.0.so\n"
      "called_from_lib:libgstapp-1.0.so\n"
      "called_from_lib:libgstrtp-1.0.so\n"
      "called_from_lib:libgstrtsp-1.0.so\n"
      "called_from_lib:libgstrtspserver-1.0.so\n"
      "called_from_lib:libgstnet-1.0.so\n"
      "called_from_lib:libgstrtpmanager.so\n"
      "called_from_lib:libgstrtp.so\n"
      "called_from_lib:libgstudp.so\n"
      "called_from_lib:libgstcoreelements.so\n"
      "called_from_lib:libgstapp.so\n"
      "race:libglib-2.0.so\n"
      "race:libgobject-2.0.so\n"
      "race:libgio-2.0.so\n"
      "race:libgstreamer-1.0.so\n"
      "race:libgstbase-1.0.so\n"
      "race:libgstrtspserver-1.0.so\n"
      "race:libgstrtpmanager.so\n"
      "race:libgstrtp.so\n"
      "race:libgstudp.so\n"
      "race:libgstapp.so\n"
      "thread:libglib-2.0.so\n";
}

extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }

extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }
