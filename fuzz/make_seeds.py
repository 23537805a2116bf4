#!/usr/bin/env python3
"""Seeds the fuzz corpora from the generated sample (tests/fixtures):
    make_seeds.py SAMPLE_DIR CORPUS_ROOT
writes CORPUS_ROOT/<target>/seed-* in each target's input form. The name
lists of the packed folder form follow those of the targets' sources."""
import pathlib
import struct
import sys

FOLDER_NAMES = ["code.bin", "exheader.bin", "romfs.bin", "exefs/icon", "exefs/banner", "exefs/logo",
                "exefs/.code", "romfs/readme.txt"]  # fuzz_folder_dump.cpp
MANIFEST_NAMES = ["exheader.bin", "code.bin", "romfs.bin", "exefs/icon", "exefs/banner"]  # fuzz_process_manifest.cpp
EXTENSIONS = [".3ds", ".cci", ".cxi", ".cia"]  # fuzz_image_dump.cpp


def pack(files, names):
    """files: {name: bytes}; names the target's list."""
    out = b""
    for name, data in files.items():
        out += bytes([names.index(name)]) + struct.pack("<I", len(data)) + data
    return out


def folder_files(folder, names):
    files = {}
    for p in sorted(folder.rglob("*")):
        rel = p.relative_to(folder).as_posix()
        if p.is_file() and rel in names:
            files[rel] = p.read_bytes()
    return files


def main():
    sample, root = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    seeds = {}

    def add(target, data):
        seeds.setdefault(target, []).append(data)

    for p in sorted((sample / "manifests").glob("game-config*.json")):
        add("fuzz_game_config", p.read_bytes())
    for p in sorted((sample / "manifests").glob("supported*.json")):
        add("fuzz_editions", p.read_bytes())
    for p in sorted((sample / "lz").glob("*.bin")) + [sample / "title/code.lz"]:
        add("fuzz_decompress", p.read_bytes())
    for p in sorted((sample / "dumps").iterdir()) + sorted((sample / "bad-dumps").iterdir()):
        if p.is_file():
            ext = p.suffix.lower()
            add("fuzz_image_dump", bytes([EXTENSIONS.index(ext) if ext in EXTENSIONS else 0]) + p.read_bytes())
        elif p.is_dir():
            add("fuzz_folder_dump", pack(folder_files(p, FOLDER_NAMES), FOLDER_NAMES))
    base = folder_files(sample / "dumps/sample-folder", MANIFEST_NAMES)
    add("fuzz_process_manifest", pack(base, MANIFEST_NAMES))
    for kind, name in (("exheader", "exheader.bin"), ("romfs", "romfs.bin")):
        for p in sorted((sample / kind).glob("*.bin")):
            add("fuzz_process_manifest", pack(dict(base, **{name: p.read_bytes()}), MANIFEST_NAMES))
    for p in sorted((sample / "smdh").glob("*.smdh")) + [sample / "title/icon.smdh"]:
        add("fuzz_smdh_icon", p.read_bytes())
    for p in sorted((sample / "nro").glob("*.nro")):
        add("fuzz_nro", p.read_bytes())
    for p in sorted((sample / "spjb").glob("*.spjb")):
        add("fuzz_job_stream", p.read_bytes())
    images = [p.read_bytes() for p in sorted((sample / "spjb").glob("dksh-job-*.bin"))]
    for image in images:
        add("fuzz_shader_pack", image)
    # Three replies (ok, size, image), as the stand-in worker sends them.
    add("fuzz_worker_replies", b"".join(b"\x01" + struct.pack("<I", len(i)) + i for i in (images * 3)[:3]))
    code = (sample / "title/code.bin").read_bytes()
    for p in [sample / "title/exheader.bin"] + sorted((sample / "exheader").glob("*.bin")):
        for target in ("fuzz_discover", "fuzz_ir", "fuzz_compile"):
            add(target, p.read_bytes()[:64].ljust(64, b"\0") + code)

    # Shader data: the sample's code image and its shader assets; vertex
    # programs as u16 entry, u16 count, words and descriptors (fuzz_pica_vertex.cpp).
    add("fuzz_shader_code", code)
    for p in sorted((sample / "shaders").glob("*")):
        if p.is_file():
            add("fuzz_shader_code", p.read_bytes())
            add("fuzz_shader_asset", p.read_bytes())
    mov, end, identity = 0x4C000000, 0x88000000, 0x0006C36F  # mov o0, v0; end; xyzw mask and swizzles
    add("fuzz_pica_vertex", struct.pack("<HHIII", 0, 2, mov, end, identity))

    for target, items in seeds.items():
        d = root / target
        d.mkdir(parents=True, exist_ok=True)
        for i, data in enumerate(items):
            (d / f"seed-{i:03d}").write_bytes(data)


if __name__ == "__main__":
    main()
