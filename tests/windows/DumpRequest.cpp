// Asks every running qsortt.exe for a task dump, as a user's tool would: sets the named
// event each one waits on, "Local\qsortt-dump-<process id>". Prints how many it asked;
// the status is 1 when it found none.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>

int main() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "DumpRequest: no process list (error %lu)\n", GetLastError());
    return 2;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int asked = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, L"qsortt.exe") != 0) continue;
    char name[64];
    std::snprintf(name, sizeof name, "Local\\qsortt-dump-%lu",
                  static_cast<unsigned long>(entry.th32ProcessID));
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (event == nullptr) continue;  // not started far enough yet, or already gone
    if (SetEvent(event)) ++asked;
    CloseHandle(event);
  }
  CloseHandle(snapshot);
  std::printf("asked %d\n", asked);
  return asked > 0 ? 0 : 1;
}
