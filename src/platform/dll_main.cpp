// The load entry of the Windows DLL. The library needs no set-up or
// tear-down, so every notification (process or thread, attach or detach)
// succeeds without doing anything; in particular the floating-point
// environment of the loading thread is left as it is. Other platforms need
// no entry at all.
#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
