// The encoder libraries keep a few allocations past their close (x265's frame filter buffers,
// x264's parameter strings). They are not ours to free; tell LeakSanitizer.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libx264.so\n"
           "leak:libx265.so\n";
}
