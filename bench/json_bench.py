"""Builds and runs bench/bench_json.cpp and times Python's json.loads/json.dumps
on the same messages in the same run; prints ns/message and the ratio."""
import json
import pathlib
import subprocess
import sys
import timeit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import native  # noqa: E402

REPLIES = {
    "cartesian_reply": '{"Command":"FRC_ReadCartesianPosition","ErrorID":0,"TimeTag":48213,"Configuration":{"UToolNumber":1,"UFrameNumber":1,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0},"Position":{"X":512.3499755859375,"Y":-120.5,"Z":300.0,"W":-179.99899291992188,"P":0.0010000000474974513,"R":90.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0},"Group":1}',
    "joint_reply": '{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":48214,"JointAngle":{"J1":10.5,"J2":-20.25,"J3":30.125,"J4":0.0,"J5":-90.0,"J6":180.0,"J7":0.0,"J8":0.0,"J9":0.0},"Group":1}',
    "instruction_reply": '{"Instruction":"FRC_LinearMotion","ErrorID":0,"SequenceID":1742}',
    "status_reply": '{"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,"ProgramStatus":0,"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9}',
}


def f32(x):
    import struct
    return struct.unpack("f", struct.pack("f", x))[0]


def linear_motion(seq):
    keys = ["X", "Y", "Z", "W", "P", "R", "Ext1", "Ext2", "Ext3"]
    vals = [512.35, -120.5, 300.0, -179.999, 0.001, 90.0, 0.0, 0.0, 0.0]
    cfg = {"UToolNumber": 1, "UFrameNumber": 1}
    cfg.update({k: 0 for k in ["Front", "Up", "Left", "Flip", "Turn4", "Turn5", "Turn6"]})
    return {"Instruction": "FRC_LinearMotion", "SequenceID": seq, "Configuration": cfg,
            "Position": {k: f32(v) for k, v in zip(keys, vals)},
            "SpeedType": "mmSec", "Speed": 500, "TermType": "CNT", "TermValue": 100}


def py_ns(stmt, n=20000):
    return min(timeit.repeat(stmt, number=n, repeat=5)) / n * 1e9


def main():
    native.build("bench_json")
    out = subprocess.run([str(native.BUILD / "bench_json")], check=True, capture_output=True, text=True).stdout
    cpp = {}
    sample = None
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if parts[0] == "sample":
            sample = parts[1] + (" " + parts[2] if len(parts) > 2 else "")
        else:
            cpp[(parts[0], parts[1])] = float(parts[2])

    # The C++ writer and Python must produce the same line for a fair comparison.
    expected = json.dumps(linear_motion(1), separators=(",", ":"))
    if sample != expected:
        print("note: C++ line differs from Python's:\n  " + str(sample) + "\n  " + expected)

    py = {}
    for name, line in REPLIES.items():
        py[("read", name)] = py_ns(lambda line=line: json.loads(line))
    msg = linear_motion(1742)
    py[("write", "linear_motion_request")] = py_ns(lambda: json.dumps(msg, separators=(",", ":")))
    req = {"Command": "FRC_ReadCartesianPosition", "Group": 1}
    py[("write", "cartesian_request")] = py_ns(lambda: json.dumps(req, separators=(",", ":")))

    print(f"{'op':6} {'message':26} {'C++ ns':>9} {'Python ns':>10} {'Python/C++':>10}")
    for key, ns in cpp.items():
        p = py[key]
        print(f"{key[0]:6} {key[1]:26} {ns:9.1f} {p:10.1f} {p / ns:10.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
