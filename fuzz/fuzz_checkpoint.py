"""Fuzzes the checkpoint reader: `make fuzz FUZZ_TARGET=checkpoint`, or this script with libFuzzer's arguments."""
import velmora_fuzz

if __name__ == "__main__":
    velmora_fuzz.main("checkpoint")
