// Our FFmpeg is not built with the thread sanitizer, so the synchronisation inside its frame
// threads (atomics and condition variables in uninstrumented code) is invisible to it: a frame
// that a decoder thread allocated and the caller frees after avcodec_receive_frame looks like a
// race. Reports with FFmpeg's libraries on the stack are left out; everything else is checked.

#if defined(__SANITIZE_THREAD__)
#define QUODRIN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUODRIN_THREAD_SANITIZER 1
#endif
#endif

#if defined(QUODRIN_THREAD_SANITIZER)
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libavcodec.so\n"
           "race:libavutil.so\n"
           "race:libswscale.so\n";
}
#endif
