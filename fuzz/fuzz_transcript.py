"""Fuzzes the transcript reader: `make fuzz FUZZ_TARGET=transcript`, or this script with libFuzzer's arguments."""
import velmora_fuzz

if __name__ == "__main__":
    velmora_fuzz.main("transcript")
