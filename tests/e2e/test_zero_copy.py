"""-Z: the sender sends its buffer's pages without copying them where the
system can, and otherwise says so and copies; either way the same bytes
move and the transfer ends alike at both ends."""
import json
import unittest

from harness import WINDOWS, RatewireTest, run

HINT = "Zero copy is not available here; sending with copies.\n"


def records(text):
    return [json.loads(line) for line in text.splitlines()]


class ZeroCopy(RatewireTest):
    def json_server(self, arguments=()):
        server = self.start(["-s", "-json", "-p0"] + list(arguments))
        return server, records(server.wait_for("\n"))[0]["port"]

    def test_the_same_bytes_move_with_and_without_copies(self):
        MIB = 1048576
        cases = [
            # server arguments, client arguments, bytes the client's end moves
            # (its run's summary, each way), summaries the server prints
            ([], ["-m20", "-l128K"], {"one way": 20 * MIB}, 1),
            (["-N3"], ["-N3", "-m10"], {"one way": 10 * MIB}, 3),
            (["-Z", "-R", "-m9"], ["-R"], {"one way": 9 * MIB}, 1),  # the server's own -Z
            (["-Z"], ["-R", "-m7", "-l64K"], {"one way": 7 * MIB}, 1),
            (["-Z"], ["-d", "-m6", "-l64K"], {"send": 6 * MIB}, 2),
            # The last piece shorter than the others, a whole segment not.
            ([], ["-m5", "-l100000"], {"one way": 5 * MIB}, 1),
            # Ended by time: what the sender counts is what arrived.
            ([], ["-t1", "-l128K"], {}, 1),
        ]
        for server_arguments, client_arguments, expected, summaries in cases:
            for zero_copy in (["-Z"], []):
                with self.subTest(server=server_arguments, client=client_arguments + zero_copy):
                    server, port = self.json_server(server_arguments)
                    status, stdout, _ = run(["-json", "-p%d" % port, "127.0.0.1"] +
                                            client_arguments + zero_copy)
                    self.assertEqual(status, 0, stdout)
                    lines = records(stdout)
                    if zero_copy:
                        # A client that only receives splices nothing.
                        self.assertEqual(lines[0]["zero_copy"],
                                         not WINDOWS and "-R" not in client_arguments)
                    else:
                        self.assertNotIn("zero_copy", lines[0])
                    # The run's summaries come last: the last one each way.
                    client = {r.get("direction", "one way"): r["bytes"] for r in lines
                              if r["event"] == "summary"}
                    for way, byte_count in expected.items():
                        self.assertEqual(client[way], byte_count)
                    # A server names every connection's direction; the client
                    # only a flow's of both ways.
                    both_ways = "one way" not in client
                    served = {}
                    for r in records(server.wait_for('"summary"', summaries)):
                        if r["event"] == "summary":
                            way = ({"send": "receive", "receive": "send"}[r["direction"]]
                                   if both_ways else "one way")
                            served[way] = served.get(way, 0) + r["bytes"]
                    self.assertEqual(served, client)
                    server.stop()

    def test_where_the_system_cannot_it_says_so_once_and_copies(self):
        server, port = self.json_server()
        status, stdout, stderr = run(["-Z", "-m2", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertIn("Done. 2048 Kb", stdout)
        self.assertEqual(stderr, HINT if WINDOWS else "")


if __name__ == "__main__":
    unittest.main()
