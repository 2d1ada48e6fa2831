"""The Python coprocess client against the built binary."""

import os
import unittest

from coprocess import Stackrun, StackrunError

BINARY = os.environ.get("STACKRUN", "build/stackrun")


class CoprocessClient(unittest.TestCase):
    def test_answers_in_order_with_none_for_error(self):
        with Stackrun(BINARY) as s:
            self.assertEqual(s.evaluate("DUP MUL", [3, -4, 31623]), [9, 16, None])
            self.assertEqual(s.evaluate("NUM 1 ADD", [1, 2, -5, 1000000000]), [2, 3, -4, None])
            self.assertEqual(s.evaluate("ADD", [1, 2]), [None, None])
            self.assertEqual(s.evaluate("", []), [])
            self.assertEqual(s.evaluate("NUM 7 SWP MOD", [-2, 3, 10**12]), [1, 1, None])

    def test_many_programs_through_one_process(self):
        with Stackrun(BINARY) as s:
            for k in range(500):
                self.assertEqual(s.evaluate("NUM %d MUL" % k, [k, -1]), [k * k, -k])

    def test_close_ends_cleanly(self):
        s = Stackrun(BINARY)
        s.evaluate("INV", [5])
        self.assertEqual(s.close(), 0)

    def test_rejects_end_and_reports_a_dead_process(self):
        with Stackrun(BINARY) as s:
            with self.assertRaises(ValueError):
                s.evaluate("NUM 1 END", [1])
            with self.assertRaises(StackrunError):
                s.evaluate("NUM", [1])  # NUM takes "END" as its number: malformed


if __name__ == "__main__":
    unittest.main()
