#!/usr/bin/env python3
"""A home for the web page's benchmark: AGENTS agents that are not running (each a perch with its info
file and a spool, made by `owl send`, which queues a first message), and ROWS messages of history
spread over them, each from another of them, taken over the last day (200 bytes each, as a busy
agent's history), indexed as a listener's forgetting leaves a spool.

Usage: web_fixture.py --owl PATH --home DIR [--agents N] [--rows N]
"""

import argparse
import json
import os
import random
import sqlite3
import subprocess
import time

HISTORY_INDEXES = [
    "CREATE INDEX IF NOT EXISTS messages_by_state ON messages (delivered)",
    "CREATE INDEX IF NOT EXISTS messages_by_time ON messages (created_at)",
]
DAY = 86400


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--owl", required=True)
    parser.add_argument("--home", required=True)
    parser.add_argument("--agents", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=100000)
    args = parser.parse_args()

    env = dict(os.environ, KIV_HOME=args.home)
    owlery = os.path.join(args.home, "owlery")
    agents = [f"agent{i:04d}" for i in range(args.agents)]
    info = {"owl_id": "", "started": "2026-01-01T00:00:00Z", "mode": "listen", "pid": "bench", "session_id": "bench",
            "state": "listener"}
    for agent in agents:
        os.makedirs(os.path.join(owlery, agent))
        with open(os.path.join(owlery, agent, "info.json"), "w") as file:
            json.dump(dict(info, owl_id=agent), file)
        subprocess.run([args.owl, "send", agent, "the spool's first", "--from", "bench"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    chance = random.Random(7)
    now, body = int(time.time()), "x" * 200
    per_agent = args.rows // len(agents)
    for agent in agents:
        db = sqlite3.connect(os.path.join(owlery, agent, "spool.db"))
        rows = sorted(((chance.choice(agents), body, now - chance.randrange(DAY)) for _ in range(per_agent)),
                      key=lambda row: row[2])
        db.executemany("INSERT INTO messages (from_id, body, created_at, delivered) VALUES (?, ?, ?, 1)", rows)
        for index in HISTORY_INDEXES:
            db.execute(index)
        db.commit()
        db.close()


if __name__ == "__main__":
    main()
