/*
 * version_info: prints the version resource of each file named, as Windows
 * reads it (GetFileVersionInfo), one line per file:
 *   FILE fixed=A.B.C.D file=FileVersion product=ProductVersion name=OriginalFilename
 * and exits with 1 when a file has none.
 */
#include <windows.h>

#include <stdio.h>

static const char* Text(const void* info, const char* name)
{
    char path[64];
    void* value = NULL;
    UINT length = 0;
    sprintf(path, "\\StringFileInfo\\040904B0\\%s", name);
    return VerQueryValueA(info, path, &value, &length) && length > 0 ? (const char*)value : "(none)";
}

int main(int argc, char** argv)
{
    int i, status = 0;
    for (i = 1; i < argc; ++i) {
        DWORD ignored = 0, size = GetFileVersionInfoSizeA(argv[i], &ignored);
        void* info = size ? HeapAlloc(GetProcessHeap(), 0, size) : NULL;
        VS_FIXEDFILEINFO* fixed = NULL;
        UINT length = 0;
        if (info == NULL || !GetFileVersionInfoA(argv[i], 0, size, info) ||
            !VerQueryValueA(info, "\\", (void**)&fixed, &length) || length < sizeof *fixed) {
            printf("%s no version resource (error %lu)\n", argv[i], (unsigned long)GetLastError());
            status = 1;
            continue;
        }
        printf("%s fixed=%lu.%lu.%lu.%lu file=%s product=%s name=%s\n", argv[i],
               (unsigned long)HIWORD(fixed->dwFileVersionMS), (unsigned long)LOWORD(fixed->dwFileVersionMS),
               (unsigned long)HIWORD(fixed->dwFileVersionLS), (unsigned long)LOWORD(fixed->dwFileVersionLS),
               Text(info, "FileVersion"), Text(info, "ProductVersion"), Text(info, "OriginalFilename"));
        HeapFree(GetProcessHeap(), 0, info);
    }
    return status;
}
