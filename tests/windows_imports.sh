#!/bin/sh
# Lists what a Windows program imports and fails on anything its oldest
# Windows lacks: DLLs other than the three it may use, or a function of a
# later Windows.
#   windows_imports.sh OBJDUMP PROGRAM SOCKET_DLL OLDEST
# OLDEST is xp (the 32-bit program) or vista (the 64-bit one).
objdump=$1 program=$2 socket_dll=$3 oldest=$4
# Functions Windows Vista added: none of them may appear in a program for XP.
vista="GetTickCount64 InitializeConditionVariable SleepConditionVariableCS
SleepConditionVariableSRW WakeConditionVariable WakeAllConditionVariable InitializeSRWLock
AcquireSRWLockExclusive AcquireSRWLockShared ReleaseSRWLockExclusive ReleaseSRWLockShared
InitOnceInitialize InitOnceExecuteOnce InitOnceBeginInitialize InitOnceComplete FlsAlloc
FlsFree FlsGetValue FlsSetValue InitializeCriticalSectionEx CreateEventExA CreateEventExW
CreateSemaphoreExW CreateMutexExW GetFileInformationByHandleEx SetFileInformationByHandle
GetLocaleInfoEx LCMapStringEx CompareStringEx GetUserDefaultLocaleName
QueryFullProcessImageNameA QueryFullProcessImageNameW inet_ntop inet_pton InetNtopW InetPtonW"
# ...and Windows 7 and later: none in either program.
later="GetSystemTimePreciseAsFileTime TryAcquireSRWLockExclusive TryAcquireSRWLockShared
CreateFile2 WaitOnAddress WakeByAddressSingle WakeByAddressAll GetCurrentThreadStackLimits
SetThreadDescription GetThreadDescription SetDefaultDllDirectories"
forbidden=$later
[ "$oldest" = xp ] && forbidden="$vista $later"

dump=$("$objdump" -p "$program") || exit 1
dlls=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr a-z A-Z | sort | tr '\n' ' ')
# The import tables' rows: hint, then the function's name.
functions=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*[0-9a-f]\{1,\}[[:space:]]\{1,\}[0-9]\{1,\}[[:space:]]\{1,\}\([A-Za-z_][A-Za-z0-9_@]*\)$/\1/p' | sort -u)
echo "DLLs: $dlls"
echo "Functions:" $functions
status=0
if [ "$dlls" != "KERNEL32.DLL MSVCRT.DLL $socket_dll " ]; then
    echo "FAIL: it may import from KERNEL32.DLL, MSVCRT.DLL and $socket_dll alone"
    status=1
fi
[ -n "$functions" ] || { echo "FAIL: no imported function listed"; status=1; }
for name in $forbidden; do
    if printf '%s\n' "$functions" | grep -qx "$name"; then
        echo "FAIL: $name is newer than Windows $oldest"
        status=1
    fi
done
exit $status
