"""What a careless or hostile caller can do to the library's objects ends in an ordinary Python
exception or a sound result, never in a crash of the interpreter: each case runs in its own
interpreter and must exit normally."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

ENV = {**os.environ, "PYTHONPATH": ":".join(sys.path)}


def start(code):
    """Runs `code` in a new interpreter; the processes of a table run side by side."""
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=ENV)


def finish(process, timeout=300):
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        pytest.fail(f"no end within {timeout} s:\n{out[-2000:]}\n{err[-2000:]}")
    return process.returncode, out, err


PRELUDE = """
import threading, time, types
from velmora.data.tokenizer import Q7Tokenizer
t = Q7Tokenizer()

class Tok:
    num_classes, eos_id, pad_id, sos_id = 7, 2, 0, 1
"""
TORCH = """
import torch
from velmora.decoding.token_search import SequenceGenerator
"""


def program(statements):
    body = textwrap.dedent(statements).strip()
    imports = TORCH if "torch" in body or "SequenceGenerator" in body else ""
    return PRELUDE + imports + body + "\n"


# A mode that changes what some torch functions and tensor methods return (`changes`: name -> function of
# the true result).
MODE = """
from torch.overrides import TorchFunctionMode
class Mode(TorchFunctionMode):
    def __init__(self, changes):
        super().__init__()
        self.changes = changes
    def __torch_function__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        name = getattr(func, "__name__", None)
        if name == "__get__":  # a property such as Tensor.dtype
            name = func.__self__.__name__
        return self.changes[name](out) if name in self.changes else out
"""
# Under such a mode a beam search gives what it gives without it, or an ordinary exception.
BEAM_UNDER_MODE = MODE + """
def beam_under_mode(changes, dtype=torch.float32):
    table = torch.randn(7, generator=torch.Generator().manual_seed(0), dtype=dtype)
    gen = SequenceGenerator(lambda x: table + x.sum(1, keepdim=True) * 0.1, Tok(), 6)
    x = torch.tensor([[1], [3]])
    plain = gen.generate_beam(x, 3)
    with Mode(changes):
        odd = gen.generate_beam(x, 3)
    return all(torch.equal(a, b) for a, b in zip(odd, plain))
"""
LM_PROMPTS_UNDER_MODE = MODE + """
import os, tempfile
from velmora.data.lm_dataset import LMDataset
def prompts_under_mode(change):
    root = tempfile.mkdtemp()
    with open(os.path.join(root, "train.txt"), "w") as f:
        f.write("abc\\nbcd\\ncdef\\n")
    dataset = LMDataset("train", {"root": root}, Q7Tokenizer())
    with Mode({"randperm": change}):
        prompts, _ = dataset.sample_prompts(3, 2, seed=0)
    return sorted(prompts.tolist())
"""
# A trainer whose save of a record that cannot be converted must leave the previous checkpoint as it was.
SAVE_CHECKPOINT = """
import os, tempfile
from velmora.model import DecoderOnlyTransformer
from velmora.trainers.training_core import BaseTrainer
class Trainer(BaseTrainer):
    def _train_epoch(self, dataloader): return {}, {}
    def _validate_epoch(self, dataloader): return {}
    def train(self, train_dataloader, val_dataloader, epochs=1): pass
    def evaluate(self, dataloader): return {}
os.chdir(tempfile.mkdtemp())
with open("train.yaml", "w") as f:
    f.write("training:\\n  epochs: 1\\n")
trainer = Trainer(DecoderOnlyTransformer(1, 16, 2, 32, 0.0, 12, 11), None, {"training": {}, "data": {"batch_size": 2}},
                  "run", "train.yaml", "cpu")
trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=0.1)
trainer.save_checkpoint("last.pth")
path = trainer.checkpoint_dir / "last.pth"
before = path.read_bytes()
def save_over_previous():
    try:
        trainer.save_checkpoint("last.pth")
    except RecursionError:
        same = os.listdir(trainer.checkpoint_dir) == ["last.pth"] and path.read_bytes() == before
        return "RecursionError " + ("kept" if same else "changed")
    record = torch.load(path, weights_only=True)
    while isinstance(record, (dict, list)):
        record = record["config"]["c"] if isinstance(record, dict) else record[0]
    return f"saved {record}"
"""

def shared(prefix, prelude, template, rows):
    """Cases that share a prelude: each row (name, part, result) runs the prelude, then `template` with its part."""
    return [(f"{prefix} {name}", prelude + template.format(part), result) for name, part, result in rows]


# (case, statements, the last line they print: a result, or the name of the exception raised)
CASES = [
    # the library's own types
    *[(f"function type, {how}", "from velmora.model.position_code import PositionalEncoding\n"
       f"F = type(PositionalEncoding.forward)\nprint(repr({make}))", "TypeError") for how, make in [
          ("called", "F()"), ("through object.__new__", "object.__new__(F)"), ("through F.__new__", "F.__new__(F)")]],
    # attributes replaced by other types
    ("tokens as a list", "t._tokens = list(t._tokens); print(t.decode([3, 4]))", "ab"),
    ("tokens as a str", "print(Q7Tokenizer.decode(types.SimpleNamespace(_tokens='abcdef'), [3, 4]))", "de"),
    ("tokens as None", "t._tokens = None; t.decode([3, 4])", "TypeError"),
    ("tokens shrunk in place by an id", """
        class Id:
            def __index__(self):
                t._tokens.clear()
                return 3
        t._tokens = list(t._tokens)
        t.decode([Id()])""", "IndexError"),
    ("vocab as a list", "t.vocab = ['a']; t.encode('a')", "TypeError"),
    ("vocab as another mapping", "t.vocab = types.MappingProxyType({'a': 7}); print(t.encode('aa'))", "[7, 7]"),
    ("vocab without the character", "t.vocab = types.MappingProxyType({}); t.encode('a')", "ValueError"),
    # tensor subclasses whose methods answer with other types
    ("unbind gives a list", """
        class T(torch.Tensor):
            def unbind(self, dim=0):
                return list(super().unbind(dim))
        seq = torch.tensor([[5, 2, 6], [7, 8, 9]]).as_subclass(T)
        print([r.tolist() for r in SequenceGenerator.post_process_sequence(seq, Tok())])""",
     "[[5, 2], [7, 8, 9]]"),
    ("unbind gives None", """
        class T(torch.Tensor):
            def unbind(self, dim=0):
                return None
        SequenceGenerator.post_process_sequence(torch.tensor([[5, 2]]).as_subclass(T), Tok())""", "TypeError"),
    ("scores whose data_ptr is 0", """
        class T(torch.Tensor):
            def data_ptr(self):
                return 0
        table = torch.randn(7, generator=torch.Generator().manual_seed(0))
        def score(x):
            return table + x.sum(1, keepdim=True) * 0.1
        plain = SequenceGenerator(score, Tok(), 6).generate_beam(torch.tensor([[1]]), 3)
        odd = SequenceGenerator(lambda x: score(x).as_subclass(T), Tok(), 6).generate_beam(torch.tensor([[1]]), 3)
        print(all(torch.equal(a.as_subclass(torch.Tensor), b) for a, b in zip(odd, plain)))""", "True"),
    # torch function modes whose answers do not match the memory behind them
    *shared("beam search,", BEAM_UNDER_MODE, "print(beam_under_mode({}))", [
        ("contiguous gives one value", "{'contiguous': lambda t: t.reshape(-1)[:1]}", "True"),
        ("contiguous gives no value", "{'contiguous': lambda t: t.reshape(-1)[:0]}", "True"),
        ("numpy gives one value", "{'numpy': lambda a: a.reshape(-1)[:1]}", "True"),
        ("numpy gives another dtype", "{'numpy': lambda a: a.astype('float16')}", "True"),
        ("numpy gives a list", "{'numpy': lambda a: a.tolist()}", "True"),
        ("data_ptr gives 0", "{'data_ptr': lambda p: 0}", "True"),
        ("float64 named float32", "{'dtype': lambda d: torch.float32 if d == torch.float64 else d}, torch.float64",
         "True"),
        ("numpy and tolist give one value",
         "{'numpy': lambda a: a.reshape(-1)[:1], 'tolist': lambda v: v[:1] if isinstance(v, list) else v}",
         "ValueError"),
    ]),
    ("one function calling itself", """
        gen = SequenceGenerator(None, Tok(), 5)
        gen.score_fn = gen.generate_greedy
        gen.generate_greedy(torch.tensor([[1]]))""", "RecursionError"),
    # indexes into the library's own containers
    *shared("prompt draw,", LM_PROMPTS_UNDER_MODE, "print(prompts_under_mode({}))", [
        ("order shifted by one", "lambda o: o + 1", "IndexError"),
        ("order shifted by 10**12", "lambda o: o + 10**12", "IndexError"),
        ("order past any index", "lambda o: types.SimpleNamespace(tolist=lambda: [10**30] * len(o))", "IndexError"),
        ("order counted from the end", "lambda o: o - len(o)", "[[1, 3], [1, 4], [1, 5]]"),
        ("order as floats", "lambda o: o.float()", "TypeError"),
        ("order shorter", "lambda o: o[:1]", "IndexError"),
    ]),
    # data that nests deeper than the recursion limit, or contains itself
    *shared("checkpoint of", SAVE_CHECKPOINT, "{}\nprint(save_over_previous())", [
        ("a list holding itself", "h = []; h.append(h); trainer.training_history = [{'notes': h}]",
         "RecursionError kept"),
        ("a dict holding itself", "d = {}; d['d'] = d; trainer.config = d", "RecursionError kept"),
        ("a config 50,000 lists deep", "c = []\nfor _ in range(50000): c = [c]\ntrainer.config = {'c': c}",
         "RecursionError kept"),
        ("a tuple 50,000 deep", "c = ()\nfor _ in range(50000): c = (c,)\ntrainer.best_metric = c",
         "RecursionError kept"),
        ("NumPy numbers 100 lists deep", "import numpy as np\nc = np.float32(0.5)\n"
         "for _ in range(100): c = [c]\ntrainer.config = {'c': c}", "saved 0.5"),
    ]),
    # a list that Python code changes while the library walks it
    ("param groups cleared while logged", """
        from velmora.model.transformers import EncoderDecoderTransformer
        class P:
            def __init__(self, groups):
                self.groups, self.requires_grad = groups, True
            def numel(self):
                self.groups.clear()
                return 1
        groups = []
        groups += [{"name": "a", "params": [P(groups)], "lr_factor": 1.0},
                   {"name": "b", "params": [P(groups)], "lr_factor": 1.0}]
        EncoderDecoderTransformer.log_param_groups(None, groups)
        print(len(groups))""", "0"),
]


@pytest.fixture(scope="module")
def outcomes():
    processes = {}
    for case, statements, _ in CASES:
        body = textwrap.indent(textwrap.dedent(statements).strip(), "    ")
        processes[case] = start(program(f"try:\n{body}\nexcept Exception as e:\n    print(type(e).__name__)"))
    return {case: finish(p) for case, p in processes.items()}


@pytest.mark.parametrize("case, last_line", [(c[0], c[2]) for c in CASES], ids=[c[0] for c in CASES])
def test_replaced_state_gives_an_ordinary_outcome(outcomes, case, last_line):
    returncode, out, err = outcomes[case]
    assert returncode == 0, err[-3000:]
    assert out.splitlines()[-1:] == [last_line], out + err


# A daemon thread still inside a library call, in a Python callback, when the program ends:
# the interpreter ends the thread while it finalises, and the program must exit as it does
# when the same thread runs only Python code.
AT_EXIT = {
    "decode of a generator": """
        def ids():
            yield 3
            while True:
                time.sleep(0.0005)
        threading.Thread(target=lambda: t.decode(ids()), daemon=True).start()
    """,
    "greedy search with a slow scorer": """
        def score(x):
            while True:
                time.sleep(0.0005)
        gen = SequenceGenerator(score, Tok(), 5)
        threading.Thread(target=lambda: gen.generate_greedy(torch.tensor([[1]])), daemon=True).start()
    """,
}


@pytest.mark.parametrize("thread", AT_EXIT.values(), ids=AT_EXIT.keys())
def test_daemon_thread_in_a_call_at_exit(thread):
    code = program(textwrap.dedent(thread) + "\ntime.sleep(0.1)\nprint('done')")
    for returncode, out, err in map(finish, [start(code) for _ in range(5)]):
        assert (returncode, out, err) == (0, "done\n", "")


# A file that could block: the feature file of a one-utterance corpus is a FIFO, which the library
# opens without blocking and refuses (ValueError) whether a writer waits or not, while other threads
# run; a daemon thread loading it when the program ends lets it end normally.
CORPUS = """
import gc, io, os, sys, threading, time
import numpy as np
from velmora.data.speech_corpus import ASRDataset
from velmora.data.tokenizer import Q7Tokenizer
root = sys.argv[1]
fifo = os.path.join(root, "train-clean-100", "fbank", "000.npy")
config = {"root": root, "norm": "none", "num_feats": 2, "specaug": False, "specaug_conf": {}}
def load():
    try:
        ASRDataset("train-clean-100", config, Q7Tokenizer(), True)
    except Exception as e:
        print(type(e).__name__)
"""
# (case, statements, the last lines they print)
BLOCKING = [
    ("the FIFO's writer is another thread", """
        features = io.BytesIO()
        np.save(features, np.ones((2, 3), np.float32))
        def writer():
            while True:
                time.sleep(0.2)  # needs the GIL back to go on
                try:
                    with open(fifo, "wb") as f:
                        f.write(features.getvalue())
                except BrokenPipeError:
                    pass
        threading.Thread(target=writer, daemon=True).start()
        load()
        print("done")
    """, ["ValueError", "done"]),
    ("a daemon thread waits when the program ends", """
        class Wake:
            # Cyclic garbage, collected while the interpreter finalises: it opens the FIFO for
            # writing, so the daemon thread's open returns then, and lets it run.
            def __init__(self):
                self.open, self.sleep, self.flags = os.open, time.sleep, os.O_WRONLY | os.O_NONBLOCK
            def __del__(self):
                self.open(fifo, self.flags)
                self.sleep(0.2)
        gc.disable()
        wake = Wake()
        wake.cycle = wake
        del wake
        threading.Thread(target=load, daemon=True).start()
        time.sleep(0.3)
        print("done")
    """, ["done"]),
]


@pytest.mark.parametrize("statements, last_lines", [c[1:] for c in BLOCKING], ids=[c[0] for c in BLOCKING])
def test_blocking_file_reads_let_other_threads_run(tmp_path, statements, last_lines):
    processes = []
    for i in range(3):
        part = tmp_path / str(i) / "train-clean-100"
        (part / "fbank").mkdir(parents=True)
        (part / "text").mkdir()
        np.save(part / "text" / "000.npy", np.array(list("ab")))
        os.mkfifo(part / "fbank" / "000.npy")
        code = CORPUS + textwrap.dedent(statements)
        processes.append(subprocess.Popen([sys.executable, "-c", code, str(tmp_path / str(i))],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV))
    for process in processes:
        returncode, out, err = finish(process, timeout=60)
        assert returncode == 0, err[-3000:]
        assert out.splitlines()[-len(last_lines):] == last_lines, out + err


# The first call of a function from several threads at once, while an import hook lets other
# threads run (here an import tracer that logs each import and waits for its log a moment).
FIRST_CALLS = {
    "print": "EncoderDecoderTransformer.log_param_groups(None, [])",
}


@pytest.mark.parametrize("case", FIRST_CALLS)
def test_first_calls_from_many_threads(case):
    code = textwrap.dedent(f"""
        import builtins, threading, time
        from velmora.model.transformers import EncoderDecoderTransformer
        log, real_import = [], builtins.__import__
        def traced(name, *args, **kwargs):
            log.append(name)
            time.sleep(0.001)
            return real_import(name, *args, **kwargs)
        barrier = threading.Barrier(8)
        def call():
            barrier.wait()
            {FIRST_CALLS[case]}
        builtins.__import__ = traced
        threads = [threading.Thread(target=call) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("done")
    """)
    for returncode, out, err in [finish(p, timeout=60) for p in [start(code) for _ in range(3)]]:
        assert returncode == 0, err[-3000:]
        assert out.splitlines()[-1] == "done"
