"""Check a release wheel: its platform tag and the newest glibc symbol version its extension needs.

    tools/wheel_check.py WHEEL [--glibc 2.17] [--tag manylinux_2_17_x86_64]

Exits 1 with the reason when the wheel's file name lacks the tag, or when the extension asks for
a glibc symbol version newer than the one given, or for any C++ runtime symbol version (the
release build links libc++ statically, so no libstdc++ version may be needed). The versions are
read from the ELF file's version-needed section, so no binutils are needed.
"""

import argparse
import re
import struct
import sys
import zipfile

SHT_GNU_VERNEED = 0x6FFFFFFE


def needed_versions(elf: bytes) -> dict[str, set[str]]:
    """{library: {version name, ...}} from a 64-bit little-endian ELF file's .gnu.version_r."""
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
        raise ValueError("not a 64-bit little-endian ELF file")
    shoff = struct.unpack_from("<Q", elf, 0x28)[0]
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x3A)
    sections = []
    for i in range(shnum):
        # sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info
        sections.append(struct.unpack_from("<IIQQQQII", elf, shoff + i * shentsize))
    found: dict[str, set[str]] = {}
    for _, kind, _, _, offset, _, link, count in sections:
        if kind != SHT_GNU_VERNEED:
            continue
        strtab = sections[link][4]

        def text(at: int) -> str:
            end = elf.index(b"\0", strtab + at)
            return elf[strtab + at : end].decode()

        entry = offset
        for _ in range(count):
            _, aux_count, file_name, aux, next_entry = struct.unpack_from("<HHIII", elf, entry)
            versions = found.setdefault(text(file_name), set())
            at = entry + aux
            for _ in range(aux_count):
                _, _, _, name, next_aux = struct.unpack_from("<IHHII", elf, at)
                versions.add(text(name))
                at += next_aux
            entry += next_entry
    return found


def version_key(version: str) -> tuple[int, ...]:
    return tuple(int(n) for n in re.findall(r"\d+", version))


def problems(wheel: str, glibc: str, tag: str) -> list[str]:
    found = []
    if f"-{tag}" not in wheel and f".{tag}" not in wheel:
        found.append(f"{wheel}: the file name has no {tag} tag")
    with zipfile.ZipFile(wheel) as z:
        extensions = [n for n in z.namelist() if n.endswith(".so")]
        if not extensions:
            found.append(f"{wheel}: no extension module inside")
        for name in extensions:
            needs = needed_versions(z.read(name))
            glibc_versions = {
                v for versions in needs.values() for v in versions if v.startswith("GLIBC_")
            }
            newest = max(glibc_versions, key=version_key, default="none")
            print(f"{name}: newest glibc symbol version {newest}")
            if glibc_versions and version_key(newest) > version_key(glibc):
                found.append(f"{name}: needs {newest}, newer than glibc {glibc}")
            runtime = {
                v
                for versions in needs.values()
                for v in versions
                if v.startswith(("GLIBCXX_", "CXXABI_"))
            }
            if runtime:
                found.append(
                    f"{name}: needs the system's C++ runtime ({', '.join(sorted(runtime))})"
                )
    return found


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("wheel")
    parser.add_argument("--glibc", default="2.17")
    parser.add_argument("--tag", default="manylinux_2_17_x86_64")
    args = parser.parse_args(argv)
    found = problems(args.wheel, args.glibc, args.tag)
    for line in found:
        print(f"wheel_check: {line}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
