#!/usr/bin/env python3
"""Checks that the shared library exports its public API and nothing else.

Lists the library's dynamic symbols (nm -D --defined-only, demangled) and fails on any that is
not part of the public API: the hub's classes, the records' functions, the settings module, the
user-interface library (ns_QVCommCtrl), the database component, and the platform layer's
functions, which live in namespace qv so that they cannot meet a host's or another library's
functions of the same Win32 names. Template instantiations of the standard library and of {fmt}
that the public inline code pulls in are not the library's own and are left out. Every name of
an exported symbol (its class, its namespace, the function itself) must also be declared in an
installed header under INCLUDE_DIR: a host cannot call what no header of it declares.

usage: check_exports.py LIBRARY INCLUDE_DIR
"""
import pathlib
import re
import subprocess
import sys

# Classes and namespaces whose members (and typeinfo, vtables) are public.
PUBLIC_SCOPES = (
    "CQVELSocketCtrlWnd", "CServerInfoDlg", "CSetLocalIPDlg", "CWnd",
    "CQVELCDBControl", "DbStatus", "FormatArg", "ns_QVCommCtrl", "settings", "qv",
    "text_field_internal", "uilib_internal",
)
# Public free functions of the global namespace (the system's names and the records' helpers).
PUBLIC_FUNCTIONS = {
    "GuidToString", "FormatIPAddress", "EncodeMessage", "DecodeMessage", "DecodeMessageInto",
    "QVTranslate", "QVFormat", "QVReloadTranslations", "QVTranslationLanguage",
    "QVTranslationProblems", "FormatDisplayText", "FormatTakes", "ParseFormatConversions",
    "ParseDialogTemplates", "FindDialogTemplate", "ControlKindName",
    "DbUriToSetNode", "DescribeSetNode", "PostgresServers", "operator==",
}
# The Win32-named functions of the platform layer: exported only inside namespace qv.
PLATFORM_NAMES = {
    "SendMessage", "PostMessage", "IsWindow", "RunMessageLoop", "PostQuitMessage", "PumpMessages",
    "PumpPendingMessages", "MessageQueueFd", "HandleSentMessages", "CreateEvent", "SetEvent",
    "ResetEvent", "CreateThread", "ResumeThread", "GetExitCodeThread", "WaitForSingleObject",
    "WaitForMultipleObjects", "WaitHandlingSentMessages", "CloseHandle", "Sleep",
    "GetCurrentThreadId", "SetTimer", "KillTimer", "RegOpenKeyEx", "RegCreateKeyEx",
    "RegQueryValueEx", "RegSetValueEx", "RegSetTextValue", "RegSetDwordValue", "RegDeleteValue",
    "RegEnumKeyEx", "RegEnumValue", "RegCloseKey",
}
FOREIGN_SCOPES = ("std::", "__gnu_cxx::", "fmt::", "nlohmann::")


def base_name(symbol):
    """The symbol's qualified name without its parameter list and ABI tags."""
    name = re.sub(r"^(typeinfo name for|typeinfo for|vtable for|VTT for|guard variable for) ",
                  "", symbol)
    depth = 0
    for i, c in enumerate(name):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0 and not name.startswith("operator"):
            return re.sub(r"\[abi:[^\]]*\]", "", name[:i])
    return re.sub(r"\[abi:[^\]]*\]", "", name.split("(")[0])


def header_identifiers(include_dir):
    """Every identifier that the installed headers spell."""
    names = set()
    for header in pathlib.Path(include_dir).rglob("*.h"):
        names.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", header.read_text(encoding="utf-8")))
    return names


def undeclared_part(name, declared):
    """The first part of a qualified name that no installed header spells, or None."""
    plain = re.sub(r"<.*>", "", name)
    for part in plain.split("::"):
        part = part.strip().lstrip("~")
        if not part or part.startswith("operator") or not re.fullmatch(r"[A-Za-z_]\w*", part):
            continue
        if part not in declared:
            return part
    return None


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    declared = header_identifiers(sys.argv[2])
    output = subprocess.run(["nm", "-D", "--defined-only", "-C", sys.argv[1]], check=True,
                            capture_output=True, text=True).stdout
    unexpected, exported = [], 0
    for line in output.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3:
            continue
        symbol = parts[2]
        name = base_name(symbol)
        # A function template's return type may come first ("void std::..."): foreign all the same.
        if name.startswith(FOREIGN_SCOPES) or any(" " + f in name for f in FOREIGN_SCOPES):
            continue
        exported += 1
        missing = undeclared_part(name, declared)
        if missing is not None:
            unexpected.append(f"{symbol} (no installed header declares {missing})")
            continue
        scope = name.split("::")[0]
        if "::" in name and scope in PUBLIC_SCOPES:
            continue
        # The typeinfo and vtable of a public class.
        if symbol.startswith(("typeinfo", "vtable")) and name in PUBLIC_SCOPES:
            continue
        if "::" not in name and name in PUBLIC_FUNCTIONS:
            continue
        unexpected.append(symbol)
    for symbol in unexpected:
        reason = ("a platform function outside namespace qv"
                  if base_name(symbol) in PLATFORM_NAMES else "not part of the public API")
        print(f"exported but {reason}: {symbol}", file=sys.stderr)
    print(f"check_exports: {exported} symbols exported, {len(unexpected)} unexpected")
    return 1 if unexpected or exported == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
