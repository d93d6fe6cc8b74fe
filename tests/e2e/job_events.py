"""Job events read as short tuples, for the black-box tests of the device and disk jobs."""


def summary(events):
    """Each event as (name, the payload's telling part); progress carries its bytes when it has
    them."""
    out = []
    for e in events:
        p = e["payload"]
        if e["event"] == "phaseChanged":
            out.append(("phase", p["phase"], p["cancellable"]))
        elif e["event"] == "progress" and "bytesDone" in p:
            out.append(("progress", p["phase"], p["bytesDone"], p["bytesTotal"], p["ratio"]))
        elif e["event"] == "progress":
            out.append(("progress", p["phase"], p["ratio"]))
        elif e["event"] == "log":
            out.append(("log", p["level"], p["message"]))
        elif e["event"] == "failed":
            assert list(p) == ["error"] and list(p["error"]) == ["code", "message"], p
            out.append(("failed", p["error"]["code"], p["error"]["message"]))
        else:
            assert p == {}, e
            out.append((e["event"],))
    return out


def failure_of(events):
    """The code and message of a job that failed, after checking its ERROR line came first."""
    got = summary(events)
    assert got[-1][0] == "failed", got
    assert got[-2] == ("log", "ERROR", f"{got[-1][1]}: {got[-1][2]}"), got
    return got[-1][1], got[-1][2]
