#!/usr/bin/env python3
"""Lists the tests of a build (ctest --show-only=json-v1) and fails, naming
them, on those without a TIMEOUT property:
    check_timeouts.py CTEST BUILD_DIR"""
import json
import subprocess
import sys


def main():
    ctest, build = sys.argv[1], sys.argv[2]
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], check=True,
                             capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]
    bare = [t["name"] for t in tests
            if not any(p["name"] == "TIMEOUT" and float(p["value"]) > 0 for p in t.get("properties", []))]
    if not tests:
        sys.exit("no tests listed in " + build)
    if bare:
        sys.exit("tests without a timeout:\n  " + "\n  ".join(bare))
    print("every test has a timeout")


if __name__ == "__main__":
    main()
