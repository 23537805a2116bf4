#!/usr/bin/env python3
"""Writes the sample title as a .cxi and as an extracted folder whose RomFS
holds one large file, for the extraction benchmark. It reuses the fixture
generator's container writers (tests/fixtures/ctr_formats.py) and the sample's
ExHeader, compressed code and icon from an already generated sample folder.

    make_large_romfs_dump.py SAMPLE_DIR OUTDIR [MIB]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
import ctr_formats as ctr  # noqa: E402


def main():
    sample, out = sys.argv[1], sys.argv[2]
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 64

    def read(rel):
        with open(os.path.join(sample, rel), "rb") as f:
            return f.read()

    exheader, code_lz, code, icon = read("title/exheader.bin"), read("title/code.lz"), read("title/code.bin"), read("title/icon.smdh")
    # Incompressible-looking but reproducible payload.
    payload = bytearray(mib << 20)
    x = 0x2545F491
    for i in range(0, len(payload), 4096):
        x = (x * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        payload[i:i + 8] = x.to_bytes(8, "little")
    romfs = ctr.ivfc_romfs(ctr.romfs_level3({"data/big.bin": bytes(payload)}))
    exefs = ctr.exefs([(b".code", code_lz), (b"icon", icon), (b"banner", b"CBMD" + bytes(0x7C))])
    os.makedirs(os.path.join(out, "folder", "exefs"), exist_ok=True)
    with open(os.path.join(out, "large-romfs.cxi"), "wb") as f:
        f.write(ctr.ncch(exheader, exefs, romfs))
    for name, data in (("code.bin", code), ("exheader.bin", exheader), ("romfs.bin", romfs), ("exefs/icon", icon)):
        with open(os.path.join(out, "folder", name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
