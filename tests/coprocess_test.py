"""The Python coprocess client against the built binary."""

import os
import time
import unittest

from coprocess import Stackrun, StackrunError, tokens

BINARY = os.environ.get("STACKRUN", "build/stackrun")
# The suite runs once per thread count: -j 1, several, and the default.
ARGS = os.environ.get("STACKRUN_ARGS", "").split()


class CoprocessClient(unittest.TestCase):
    def test_answers_in_order_with_none_for_error(self):
        with Stackrun(BINARY, ARGS) as s:
            self.assertEqual(s.evaluate("DUP MUL", [3, -4, 31623]), [9, 16, None])
            self.assertEqual(s.evaluate("NUM 1 ADD", [1, 2, -5, 1000000000]), [2, 3, -4, None])
            self.assertEqual(s.evaluate("ADD", [1, 2]), [None, None])
            self.assertEqual(s.evaluate("", []), [])
            self.assertEqual(s.evaluate("NUM 7 SWP MOD", [-2, 3, 10**12]), [1, 1, None])

    def test_many_programs_through_one_process(self):
        with Stackrun(BINARY, ARGS) as s:
            for k in range(500):
                self.assertEqual(s.evaluate("NUM %d MUL" % k, [k, -1]), [k * k, -k])

    def test_blocks_of_any_size_do_not_deadlock(self):
        # Far more answers than a pipe holds: written and read at once.
        with Stackrun(BINARY, ARGS) as s:
            for n in (1, 24000, 100000):
                values = list(range(-n // 2, n - n // 2))
                self.assertEqual(s.evaluate("DUP ADD", values), [2 * v for v in values], n)
            self.assertEqual(s.evaluate("INV", [4]), [-4])

    def test_programs_as_stackrun_reads_them(self):
        # (program, values, answers): the text is sent as stackrun tokenizes it.
        cases = [
            ("NUM 5ADD", [1], [6]),                   # a number ends where a digit does
            ("NUM 2NUM 3 MUL MUL", [4], [24]),
            ("NUM\t2\vMUL\fNUM\r1\nADD", [3], [7]),   # every white space byte of stackrun
            ("NUM +4 ADD", [1], [5]),
            ("DUP\x1cMUL", [3], [3]),                 # \x1c is no white space: one word
            ("DUP\xa0MUL", [3], [3]),                 # nor is a no-break space
            ("NUM 7 QUIT", [1], [None]),              # QUIT inside a program does nothing
            ("DUPP end 5 quit", [2], [2]),
        ]
        with Stackrun(BINARY, ARGS) as s:
            for program, values, answers in cases:
                self.assertEqual(s.evaluate(program, values), answers, program)

    def test_refused_programs_leave_the_process_alive(self):
        refused = ["NUM 1 END", "END", "NUM 5END", "NUM 5END 3", "NUM", "DUP NUM", "NUM END",
                   "NUM ADD", "NUM -", "NUM x5", "QUIT", "  QUIT DUP", "\nQUIT"]
        with Stackrun(BINARY, ARGS) as s:
            for program in refused:
                with self.assertRaises(ValueError, msg=repr(program)):
                    s.evaluate(program, [1])
                self.assertEqual(s.evaluate("NUM 1 ADD", [1]), [2], program)

    def test_values_must_be_integers(self):
        with Stackrun(BINARY, ARGS) as s:
            for bad in (1.0, 2.5, True, False, "3", None, b"4"):
                with self.assertRaises(TypeError, msg=repr(bad)):
                    s.evaluate("DUP", [1, bad])
            self.assertEqual(s.evaluate("DUP MUL", [7, -10**30]), [49, None])

    def test_tokens(self):
        self.assertEqual(tokens("NUM -5DUP  SWP"), [b"NUM", b"-5", b"DUP", b"SWP"])
        self.assertEqual(tokens(b""), [])

    def test_close_ends_cleanly_and_refuses_later_calls(self):
        s = Stackrun(BINARY, ARGS)
        s.evaluate("INV", [5])
        self.assertEqual(s.close(), 0)
        self.assertEqual(s.close(), 0)
        for program, values in (("INV", [5]), ("END", [1.5])):
            with self.assertRaises(StackrunError):
                s.evaluate(program, values)

    def test_a_dead_process_is_reported_on_every_call(self):
        s = Stackrun(BINARY, ARGS)
        s._p.kill()
        s._p.wait()
        for _ in range(2):
            with self.assertRaises(StackrunError):
                s.evaluate("INV", [5])
        s.close()

    def test_round_trips(self):
        # 100,000 one-value round trips; their median time (the README's
        # figure) is printed, not asserted.
        with Stackrun(BINARY, ARGS) as s:
            times = []
            for k in range(100000):
                start = time.perf_counter()
                answer = s.evaluate("NUM 1 ADD", [k])
                times.append(time.perf_counter() - start)
                self.assertEqual(answer, [k + 1])
        times.sort()
        print("\nmedian round trip through the client%s: %.1f us" % (" " + " ".join(ARGS) if ARGS else "",
                                                                 times[len(times) // 2] * 1e6))


if __name__ == "__main__":
    unittest.main()
