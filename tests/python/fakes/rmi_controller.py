#!/usr/bin/env python3
"""A fake FANUC RMI controller, written from the RMI wire format.

RMI is JSON lines over TCP: the client connects to port 16001, sends
{"Communication":"FRC_Connect"} CR LF and gets one line back naming the
session port; every request after that goes to the session port, one
compact JSON object per line.

The fake works in one of two modes:

  controller  as a real controller: commands are answered at once, while
              instructions go into a motion buffer and are answered one
              after another as they complete (FRC_WaitTime after its time,
              a motion after a set time), so replies come out of request
              order. FRC_Abort empties the buffer (what was not completed is
              never answered), FRC_Pause holds it until FRC_Continue. The
              controller's own notices, FRC_SystemFault and FRC_Terminate,
              can be pushed at any moment. As on a controller, instructions
              run only after FRC_Initialize, numbered from SequenceID 1 on:
              before the first FRC_Initialize of a session, and after an
              FRC_Abort until the next one, an instruction is refused with
              2556937 "RMI is Not Running.", and one whose SequenceID is not
              the next number with 2556957 "Invalid sequence ID number.".
              That refusal puts RMI into HOLD: every instruction after it is
              refused with 2556952 "RMI is In HOLD State." until FRC_Reset.
  in-order    every request is answered in the order it came (instructions
              echo their SequenceID), at once or when the script says so.

Either way every command is answered with every field of its reply, from a
small controller state (selected frames, position registers, frames written
before), and the fake can be scripted: reply delays, error ids, replies under
another name, notices, split and coalesced writes, silence, closing the
session. It records every line it receives. Scripts built on the class get
the in-order mode unless they ask for the other; the command line starts in
controller mode.

No request ends one of its threads: a request whose serving fails in the fake
itself is answered as one it cannot serve, with the notice FRC_SystemFault,
and kept in `unserved`, with what was raised, for a test to look at; the
session goes on.

Standard library only. Try it from the command line:

    python tests/python/fakes/rmi_controller.py --host 127.0.1.1

then connect an RmiDriver to 127.0.1.1.
"""

import argparse
import collections
import json
import math
import select
import socket
import sys
import threading
import time
import weakref

HANDSHAKE_PORT = 16001

# The error ids of the instructions a controller refuses.
RMI_NOT_RUNNING = 2556937
RMI_IN_HOLD = 2556952
INVALID_SEQUENCE_ID = 2556957

# The instructions that move the arm: each takes the fake's motion time.
MOTION_INSTRUCTIONS = frozenset({
    "FRC_LinearMotion", "FRC_LinearRelative", "FRC_LinearRelativeJRep", "FRC_JointMotion",
    "FRC_JointRelative", "FRC_CircularMotion", "FRC_CircularRelative", "FRC_JointMotionJRep",
    "FRC_JointRelativeJRep", "FRC_LinearMotionJRep",
})

# The members that name a request's kind; a request names one, with text.
KINDS = ("Communication", "Command", "Instruction")

# The answer to a request the fake cannot serve, as a controller sends it.
CANNOT_SERVE = {"Communication": "FRC_SystemFault", "SequenceID": 0}

# How deep a request's arrays and objects may nest. A reply echoes members of
# its request and the state keeps others for later replies, and json.dumps
# runs out of stack a few levels short of where json.loads does (about 990
# levels, less on a thread deep in calls): a request nested deeper than this,
# far beyond any a controller takes, is one the fake cannot serve.
MAX_NESTING = 500

# The commands whose replies carry "Group" when the request named one.
GROUP_REPLIES = frozenset({
    "FRC_SetUFrameUTool", "FRC_GetUFrameUTool", "FRC_ReadUFrameData", "FRC_WriteUFrameData",
    "FRC_ReadUToolData", "FRC_WriteUToolData", "FRC_ReadCartesianPosition", "FRC_ReadJointAngles",
    "FRC_ReadPositionRegister",
})


def zero_frame():
    return {"x": 0.0, "y": 0.0, "z": 0.0, "w": 0.0, "p": 0.0, "r": 0.0}


class ControllerState:
    """What the fake controller knows and remembers between commands: the
    arm's pose, the selected user frame and tool, and what was written to
    position registers and frames. Tests may change any of it.
    """

    def __init__(self):
        self.u_frame_number = 0
        self.u_tool_number = 1
        # The arm at rest, wrist down, in front of the base.
        self.joint_angles = {"J1": 0.0, "J2": 0.0, "J3": 0.0, "J4": 0.0, "J5": -90.0, "J6": 0.0,
                             "J7": 0.0, "J8": 0.0, "J9": 0.0}
        self.position = {"X": 500.0, "Y": 0.0, "Z": 400.0, "W": 180.0, "P": 0.0, "R": 0.0,
                         "Ext1": 0.0, "Ext2": 0.0, "Ext3": 0.0}
        self.arm_configuration = {"Front": 1, "Up": 1, "Left": 0, "Flip": 0, "Turn4": 0, "Turn5": 0, "Turn6": 0}
        self.position_registers = {}  # number -> (configuration, position)
        self.uframes = {}  # number -> frame
        self.utools = {}  # number -> frame
        self.din = {}  # port -> value; a port never set reads 1
        self.tcp_speed = 0.0
        self.status = {"ServoReady": 1, "TPMode": 0, "RMIMotionStatus": 0, "ProgramStatus": 0,
                       "SingleStepMode": 0}
        self.error_data = ""
        self._started = time.monotonic()

    def time_tag(self):
        """Milliseconds since the controller came up, on 32 bits."""
        return int((time.monotonic() - self._started) * 1000) & 0xFFFFFFFF

    def configuration(self):
        return {"UToolNumber": self.u_tool_number, "UFrameNumber": self.u_frame_number, **self.arm_configuration}

    def command_fields(self, request, apply=True):
        """The members of the reply to one command besides "Command",
        "ErrorID" and "Group"; a write changes the state when `apply` holds
        (a command that failed changes nothing)."""
        name = request["Command"]
        if name == "FRC_Initialize":
            return {"GroupMask": request.get("GroupMask", 1)}
        if name == "FRC_ReadError":
            return {"Count": 1, "ErrorData": self.error_data}
        if name == "FRC_SetUFrameUTool":
            if apply:
                self.u_frame_number = request.get("UFrameNumber", self.u_frame_number)
                self.u_tool_number = request.get("UToolNumber", self.u_tool_number)
            return {}
        if name == "FRC_GetUFrameUTool":
            return {"UFrameNumber": self.u_frame_number, "UToolNumber": self.u_tool_number}
        if name == "FRC_GetStatus":
            return {**self.status, "NumberUTool": self.u_tool_number, "NumberUFrame": self.u_frame_number}
        if name == "FRC_ReadUFrameData":
            number = request.get("FrameNumber", 0)
            return {"UFrameNumber": number, "Frame": dict(self.uframes.get(number, zero_frame()))}
        if name == "FRC_WriteUFrameData" and apply:
            self.uframes[request.get("FrameNumber", 0)] = dict(request.get("Frame") or zero_frame())
            return {}
        if name == "FRC_ReadUToolData":
            number = request.get("FrameNumber", 0)  # the request names the tool "FrameNumber"
            return {"UToolNumber": number, "Frame": dict(self.utools.get(number, zero_frame()))}
        if name == "FRC_WriteUToolData" and apply:
            self.utools[request.get("ToolNumber", 0)] = dict(request.get("Frame") or zero_frame())
            return {}
        if name == "FRC_ReadDIN":
            port = request.get("PortNumber", 0)
            return {"PortNumber": port, "PortValue": self.din.get(port, 1)}
        if name == "FRC_ReadCartesianPosition":
            return {"TimeTag": self.time_tag(), "Configuration": self.configuration(),
                    "Position": dict(self.position)}
        if name == "FRC_ReadJointAngles":
            return {"TimeTag": self.time_tag(), "JointAngle": dict(self.joint_angles)}
        if name == "FRC_ReadPositionRegister":
            number = request.get("RegisterNumber", 0)
            config, position = self.position_registers.get(
                number, (self.configuration(), dict.fromkeys(self.position, 0.0)))
            return {"RegisterNumber": number, "Configuration": dict(config), "Position": dict(position)}
        if name == "FRC_WritePositionRegister" and apply:
            self.position_registers[request.get("RegisterNumber", 0)] = (
                dict(request.get("Configuration") or self.configuration()),
                dict(request.get("Position") or dict.fromkeys(self.position, 0.0)))
            return {}
        if name == "FRC_ReadTCPSpeed":
            return {"TimeTag": self.time_tag(), "Speed": self.tcp_speed}
        # FRC_Abort, FRC_Pause, FRC_Continue, FRC_Reset, FRC_WriteDOUT,
        # FRC_SetOverRide and names no controller knows: the error id alone.
        return {}


def read_request(raw):
    """One request line as it came (bytes, its CR LF cut off): the line as
    text, with replacement characters for bytes that are not UTF-8, and the
    request it reads as. A line that does not read (not UTF-8, not JSON, not
    a JSON object, one that names its kind with anything but text, or one
    nested deeper than MAX_NESTING) reads as {}, a request of no known kind,
    which default_reply answers."""
    try:
        line = raw.decode()
    except UnicodeDecodeError:
        return raw.decode(errors="replace"), {}
    return line, read_text(line)


def read_text(line):
    """What a line that is UTF-8, as text, reads as (see read_request)."""
    try:
        request = json.loads(line)
    except Exception:  # whatever the decoder raises: ValueError, and RecursionError for deep nesting
        return {}
    if not isinstance(request, dict) or any(not isinstance(request[k], str) for k in KINDS if k in request):
        return {}
    if _nested_deeper(request, MAX_NESTING):
        return {}
    return request


def _nested_deeper(value, limit):
    """Whether `value` nests arrays and objects more than `limit` deep; it
    looks level by level, without recursion, so any depth is measured."""
    level = [value]
    for _ in range(limit):
        level = [v for c in level for v in (c.values() if isinstance(c, dict) else c) if isinstance(v, (dict, list))]
        if not level:
            return False
    return True


def wait_seconds(time_member):
    """How long an FRC_WaitTime whose "Time" is `time_member` takes: a
    number of seconds, of any size (one too large for a float, or infinite,
    waits until FRC_Abort, the session's end or stop() ends it); anything
    else, or a time not above 0, takes none."""
    if isinstance(time_member, (int, float)) and time_member > 0:
        try:
            return float(time_member)
        except OverflowError:  # an integer beyond a float's range
            return math.inf
    return 0.0


def _seconds(value):
    """`value` as a delay in seconds, which must be finite and not below 0."""
    try:
        seconds = float(value)
    except OverflowError:  # an integer beyond a float's range
        seconds = math.inf
    if not (math.isfinite(seconds) and seconds >= 0):
        raise ValueError(f"a delay is a finite number of seconds, 0 or more, not {value!r}")
    return seconds


def default_reply(request, state=None, error_id=0):
    """The reply of a healthy controller to one decoded request; `state` is
    the controller's (a fresh one when None). A command answered with a
    non-zero `error_id` changes nothing, but its reply still carries every
    member, so that it reads as its reply class and the error id shows. A
    request of no known kind, or a command with a member it cannot use (a
    list for a register number, a number for a frame), is answered with the
    notice FRC_SystemFault."""
    if "Communication" in request:
        name = request["Communication"]
        if name == "FRC_Connect":
            return {"Communication": name, "ErrorID": error_id, "PortNumber": 0, "MajorVersion": 7,
                    "MinorVersion": 3}
        return {"Communication": name, "ErrorID": error_id}
    if "Command" in request:
        name = request["Command"]
        reply = {"Command": name, "ErrorID": error_id}
        try:
            reply.update((state or ControllerState()).command_fields(request, apply=error_id == 0))
        except (TypeError, ValueError):  # an unhashable key, a frame that is no object: nothing was changed
            return default_reply({})
        if name in GROUP_REPLIES and request.get("Group") is not None:
            reply["Group"] = request["Group"]
        return reply
    if "Instruction" in request:
        return {"Instruction": request["Instruction"], "ErrorID": error_id,
                "SequenceID": request.get("SequenceID") or 0}
    return dict(CANNOT_SERVE)


def encode(reply):
    """One reply object as a line; text and bytes pass as they are."""
    if isinstance(reply, bytes):
        return reply
    if isinstance(reply, str):
        return reply.encode()
    return json.dumps(reply, separators=(",", ":")).encode() + b"\r\n"


class _Buffered:
    """One instruction in the motion buffer."""

    __slots__ = ("session", "line", "request", "sequence_id", "remaining")

    def __init__(self, session, line, request, sequence_id, duration):
        self.session = session  # the connection it came on, where its reply goes
        self.line = line
        self.request = request
        self.sequence_id = sequence_id
        self.remaining = duration  # seconds of execution still ahead


class FakeRmiController:
    """A controller on `host`: the handshake on port 16001, a session port.

    Scripting (change between requests; the session thread reads them):
      auto_reply    take up requests (True) or hold them for answer_pending()
      reply_delay   seconds before each request is taken up: finite, 0 or
                    more (ValueError otherwise); a shorter one set while a
                    request waits out the delay ends its wait sooner
      error_ids     packet name -> ErrorID of its automatic replies
      respond       callable(request, line) -> list of replies (objects, text
                    or bytes) or None for the default reply; `request` is {}
                    for a line that does not read (see read_request)
      split_replies write each reply in two pieces, a pause between them
      coalesce      write this many replies in one send
      state         the ControllerState that command replies are built from

    Controller mode (`controller` True): commands and communication packets
    are answered when taken up; instructions are answered by the executor as
    they complete, one after another:
      motion_time       seconds each motion instruction takes
      instruction_time  seconds each other instruction takes (FRC_WaitTime
                        takes its "Time")
      paused            the executor holds (FRC_Pause sets it, FRC_Continue,
                        FRC_Abort and the session's end clear it)
      require_initialize  refuse instructions outside an initialisation and
                        out of sequence, and hold after a numbering error
                        until FRC_Reset, as a controller does (True); False
                        takes every instruction as it comes
    FRC_Abort also drops every buffered instruction; a command that error_ids
    fails changes nothing.

    Each session starts afresh: what the last one left unanswered (requests
    not taken up, coalesced replies, the motion buffer) is dropped when it
    ends, so no reply made for one session is written to another, and the
    executor is left as FRC_Abort leaves it, neither paused nor running RMI.

    As on a controller, a reply waits for a client that is slow to read:
    while the session lives none is dropped or cut short. A write that fails
    ends its session alone; close_session() and stop() end one that waits.

    A line that does not read (see read_request) is recorded, decoded with
    replacement characters, and answered as a request of no known kind, with
    the notice FRC_SystemFault; the session goes on.

    So is a request whose serving raises in the fake itself (or in a
    script's `respond`), wherever it is served: the reader, the reply
    thread, the executor. Its line and what was raised are kept in
    `unserved` until take_unserved() takes them, so that a fault of the fake
    does not pass unseen.
    """

    # Every fake made and not yet collected: what a test leaves in their
    # `unserved` can be looked for after it.
    live = weakref.WeakSet()

    def __init__(self, host="127.0.1.1", handshake_port=HANDSHAKE_PORT, major=7, minor=3,
                 connect_error_id=0, handshake_reply=None, session_port=0, controller=False,
                 motion_time=0.05, instruction_time=0.0, require_initialize=True):
        self.host = host
        self.major = major
        self.minor = minor
        self.connect_error_id = connect_error_id
        # The handshake reply: None for the normal one, bytes to send instead
        # (b"" closes without a reply), or a callable given the session port.
        self.handshake_reply = handshake_reply
        self.handshake_silent = False  # read the request, never answer
        self.auto_reply = True
        self._reply_delay = 0.0
        self.error_ids = {}
        self.respond = None
        self.split_replies = False
        self.coalesce = 1
        self.state = ControllerState()
        self.controller = controller
        self.motion_time = motion_time
        self.instruction_time = instruction_time
        self.require_initialize = require_initialize

        self.handshake_lines = []
        self.received = []  # the lines, as text
        # Where in `received` the lines that read as {} are: requests() reads
        # the others again from their text, which is the line they came as.
        self._unread = set()
        self.bytes_received = 0  # every byte of the session, whole lines or not
        self.max_outstanding = 0
        self.sessions = 0
        self.completed = []  # SequenceIDs of the instructions answered on completion, in order
        self.dropped = []  # SequenceIDs of buffered instructions never to be answered
        # (line, what was raised) of every request whose serving failed in the
        # fake itself, under the lock of its own; take_unserved() takes them.
        self.unserved = []
        self._unserved_lock = threading.Lock()

        # One lock; the executor waits on a condition of its own, so that the
        # session's traffic does not wake it for nothing.
        mutex = threading.RLock()
        self._lock = threading.Condition(mutex)
        self._work = threading.Condition(mutex)
        self._pending = []  # (session connection, line, request) not yet answered, oldest first
        self._answered = 0
        self._batch = []  # coalesced replies of _batch_session, not yet written
        self._batch_session = None
        self._buffer = collections.deque()  # the motion buffer, the executing instruction first
        self._paused = False
        # The session's RMI state: running from FRC_Initialize until
        # FRC_Abort, held from a numbering error until FRC_Reset, and the
        # SequenceID the next instruction must carry.
        self._rmi_running = False
        self._rmi_held = False
        self._next_sequence_id = 1
        # Held while deciding what to write and writing it, so that no reply of
        # an instruction that FRC_Abort or a notice dropped follows that line.
        self._write_lock = threading.RLock()
        self._stop = threading.Event()
        self._session = None
        # Session connections in use by a thread (the session's reader, a
        # write under way) -> how many. A connection is closed only once none
        # uses it: its descriptor freed under a write could be taken by the
        # next session's socket and get the old session's reply.
        self._users = collections.Counter()
        # The handshake connection being served, from its accept on: stop()
        # shuts it down, which ends a write its client does not read. It is
        # offered to handshake_rest() once the reply is out; writes there
        # hold the handshake write lock, which its closing takes, so that its
        # descriptor is never freed under a write.
        self._handshake_open = None
        self._handshake_conn = None
        self._handshake_write_lock = threading.Lock()
        self._hs = self._listen(handshake_port)
        self._ss = self._listen(session_port)
        self.session_port = self._ss.getsockname()[1]
        self._threads = [threading.Thread(target=self._serve_handshakes, daemon=True),
                         threading.Thread(target=self._serve_sessions, daemon=True),
                         threading.Thread(target=self._reply_loop, daemon=True),
                         threading.Thread(target=self._execute, daemon=True)]
        self.live.add(self)

    def _listen(self, port):
        s = socket.socket(socket.AF_INET6 if ":" in self.host else socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, port))
        s.listen(8)
        s.settimeout(0.05)
        return s

    # ---- life cycle ----

    def start(self):
        for t in self._threads:
            t.start()
        return self

    def stop(self):
        # The connections are shut down before the threads are joined: a
        # thread blocked writing to a client that reads nothing returns only
        # then.
        self._stop.set()
        self.close_session()
        with self._lock:
            _shut_down(self._handshake_open)
            self._wake_all()
        for t in self._threads:
            t.join(timeout=5)
        self.close_session()  # one the session server took up as it stopped
        self._hs.close()
        self._ss.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- what the tests look at ----

    def requests(self):
        """The received lines, decoded: {} for a line that does not read.
        Each is read again from its line, a copy of its own: changing it
        changes nothing the fake does."""
        with self._lock:
            lines, unread = list(self.received), set(self._unread)
        return [{} if i in unread else read_text(line) for i, line in enumerate(lines)]

    def take_unserved(self):
        """The (line, exception) pairs of the requests whose serving failed in
        the fake since the last call; they are no longer kept."""
        with self._unserved_lock:
            taken, self.unserved = self.unserved, []
        return taken

    def _wait_until(self, ready, timeout, failure):
        """Waits until `ready()` holds (checked under the lock); on time-out
        raises TimeoutError with the text `failure()` gives."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not ready():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(failure())
                self._lock.wait(left)

    def wait_for_lines(self, n, timeout=5.0):
        """Waits until `n` lines have arrived on the session; returns them."""
        with self._lock:  # re-entrant: the lines returned are those the wait saw
            self._wait_until(lambda: len(self.received) >= n, timeout,
                             lambda: f"{len(self.received)} of {n} lines arrived: {self.received}")
            return list(self.received)

    def wait_for_bytes(self, n, timeout=5.0):
        """Waits until `n` bytes have arrived on the session, ended lines or
        not."""
        self._wait_until(lambda: self.bytes_received >= n, timeout,
                         lambda: f"{self.bytes_received} of {n} bytes arrived")

    def wait_for_session(self, timeout=5.0):
        """Waits until a client holds the session connection."""
        self._wait_until(lambda: self._session is not None, timeout, lambda: "no session")

    def wait_for_session_end(self, timeout=5.0):
        self._wait_until(lambda: self._session is None, timeout, lambda: "the session is still open")

    def buffered(self):
        """The SequenceIDs in the motion buffer, the executing instruction
        first."""
        with self._lock:
            return [b.sequence_id for b in self._buffer]

    def wait_for_buffered(self, n, timeout=5.0):
        """Waits until the motion buffer holds at least `n` instructions."""
        self._wait_until(lambda: len(self._buffer) >= n, timeout,
                         lambda: f"{len(self._buffer)} of {n} instructions in the motion buffer")

    def wait_for_completed(self, n, timeout=5.0):
        """Waits until `n` instructions have been answered on completion;
        returns their SequenceIDs in the order they completed."""
        with self._lock:
            self._wait_until(lambda: len(self.completed) >= n, timeout,
                             lambda: f"{len(self.completed)} of {n} instructions completed: {self.completed}")
            return list(self.completed)

    @property
    def reply_delay(self):
        return self._reply_delay

    @reply_delay.setter
    def reply_delay(self, value):
        seconds = _seconds(value)
        with self._lock:
            self._reply_delay = seconds
            self._lock.notify_all()  # a shorter delay may end the one under way

    @property
    def paused(self):
        return self._paused

    @paused.setter
    def paused(self, value):
        with self._lock:
            self._paused = bool(value)
            self._wake_all()

    # ---- acting on the session ----

    def send_raw(self, data):
        """Writes bytes (or text) to the session as they are, between two
        replies, never into one."""
        with self._write_lock:
            with self._lock:
                s = self._session
            if s is None:
                raise RuntimeError("no session")
            self._write(data.encode() if isinstance(data, str) else data, s, whole=True)

    def answer_pending(self, n=None):
        """Answers the oldest `n` held requests (all when None); in controller
        mode their instructions go into the motion buffer."""
        with self._lock:
            take = self._pending if n is None else self._pending[:n]
            self._pending = self._pending[len(take):]
            self._answered += sum(1 for _, _, request in take if self._buffered_instruction(request) is None)
        for conn, line, request in take:
            self._serve(conn, line, request)

    def handshake_rest(self, data):
        """Writes more bytes on the handshake connection still open. The
        write waits for the client to read; one that fails ends the
        handshake connection and raises."""
        with self._handshake_write_lock:
            with self._lock:
                conn = self._handshake_conn
            if conn is None:
                return
            try:
                conn.sendall(data)
            except OSError:
                _shut_down(conn)  # what it wrote may end in the middle of a line
                raise

    def push_system_fault(self, sequence_id=None, drop_buffer=True):
        """Sends the notice {"Communication":"FRC_SystemFault","SequenceID":N}
        as a controller does when it faults. N is `sequence_id`, or when None
        the SequenceID of the instruction executing (0 with an empty buffer).
        The faulted instruction is never answered; with `drop_buffer` (a
        real controller stops and forgets its motions) neither is any other
        buffered instruction, while with False the executor goes on with
        them."""
        with self._write_lock:
            with self._lock:
                session = self._session
                if session is None:
                    raise RuntimeError("no session")
                if sequence_id is None:
                    sequence_id = self._buffer[0].sequence_id if self._buffer else 0
                if drop_buffer:
                    self._drop_buffer()
                else:
                    self._drop_buffer(lambda b: b.sequence_id == sequence_id)
            self._write_replies([{"Communication": "FRC_SystemFault", "SequenceID": sequence_id}], session)

    def push_terminate(self, drop_buffer=True, close=False):
        """Sends the notice {"Communication":"FRC_Terminate"}, as a controller
        does when it ends the RMI session; the buffered instructions are
        dropped unless `drop_buffer` is False, and with `close` the session
        connection is closed after the notice."""
        with self._write_lock:
            with self._lock:
                session = self._session
                if session is None:
                    raise RuntimeError("no session")
                if drop_buffer:
                    self._drop_buffer()
            self._write_replies([{"Communication": "FRC_Terminate"}], session)
            self._flush_batch()
        if close:
            self.close_session()

    def close_session(self):
        with self._lock:
            if self._session is not None:
                self._end_session(self._session)

    def _end_session(self, conn):
        """Ends the session on `conn`, the current one, as a controller does
        when either side closes it: what it read and has not answered is
        dropped, its motions too. The connection is shut down at once and
        closed when no thread uses it. Called under the lock, which is all
        it takes: a write blocked on a client that reads nothing holds the
        write lock, and the shutdown is what ends that write."""
        self._session = None
        self._answered += len(self._pending)  # never to be answered
        self._pending = []
        self._batch, self._batch_session = [], None
        # A controller drops the motions of a lost client and stops RMI, as
        # FRC_Abort does: a pause the session left does not hold the next.
        self._drop_buffer()
        self._paused = False
        self._rmi_running = False
        _shut_down(conn)
        if not self._users[conn]:
            conn.close()

    def _release(self, conn):
        """One thread is done with the connection `conn` (lock held); the
        last one closes it once its session has ended."""
        self._users[conn] -= 1
        if self._users[conn] <= 0:
            del self._users[conn]
            if self._session is not conn:
                conn.close()

    # ---- the handshake port ----

    def _serve_handshakes(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._hs.accept()
            except (socket.timeout, OSError):
                continue
            conn.settimeout(None)  # writes wait for the client; reads poll
            with self._lock:
                self._handshake_open = conn
            try:
                if not self._stop.is_set():  # stop() may have looked for it already
                    self._serve_handshake(conn)
            except Exception as error:  # a fault of the fake or of a script's handshake_reply
                self._keep_unserved(self.handshake_lines[-1] if self.handshake_lines else "", error)
            finally:
                with self._lock:
                    self._handshake_open = None
                    self._handshake_conn = None
                # The shutdown ends a handshake_rest() write the client does
                # not read, so that its lock can be had for the close.
                _shut_down(conn)
                with self._handshake_write_lock:
                    conn.close()

    def _serve_handshake(self, conn):
        try:
            data = self._read_handshake(conn)
        except OSError:
            return
        if data is None:
            return
        with self._lock:
            self.handshake_lines.append(data.decode(errors="replace"))
            self._lock.notify_all()
        if self.handshake_silent:
            self._stop.wait(5.0)
            return
        reply = self.handshake_reply
        if reply is None:
            reply = encode({"Communication": "FRC_Connect", "ErrorID": self.connect_error_id,
                            "PortNumber": self.session_port, "MajorVersion": self.major,
                            "MinorVersion": self.minor})
        elif callable(reply):
            reply = reply(self.session_port)
        if reply:
            try:
                conn.sendall(reply)
            except OSError:
                return  # cut short: the connection ends
        # Keep the connection a moment for handshake_rest().
        with self._lock:
            self._handshake_conn = conn
        self._stop.wait(0.3)

    def _read_handshake(self, conn):
        """The handshake request up to its CR LF (what came before the client
        closed, if it closed first); None when the client sends nothing for
        2 s or the fake stops."""
        poller = select.poll()
        poller.register(conn, select.POLLIN)
        data = b""
        quiet_until = time.monotonic() + 2.0
        while b"\r\n" not in data:
            if self._stop.is_set():
                return None
            if not poller.poll(50):
                if time.monotonic() >= quiet_until:
                    return None
                continue
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
            quiet_until = time.monotonic() + 2.0
        return data

    # ---- the session port ----

    def _serve_sessions(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._ss.accept()
            except (socket.timeout, OSError):
                continue
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # Blocking: a reply write waits for the client to read, as a
            # controller's does; the reader polls instead of timing out.
            conn.settimeout(None)
            with self._lock:
                self._session = conn
                self._users[conn] += 1  # its reader
                self.sessions += 1
                self._rmi_running = False  # each session starts uninitialised
                self._rmi_held = False
                self._lock.notify_all()
            try:
                self._read_session(conn)
            finally:
                with self._lock:
                    self._release(conn)

    def _read_session(self, conn):
        # The short poll lets the reader see stop() and the end of its
        # session; it never bounds a write on the connection.
        poller = select.poll()
        poller.register(conn, select.POLLIN)
        # The unfinished line grows in place, and only what a read adds is
        # searched for a CR LF: a line costs time linear in its length, however
        # many reads it spans.
        tail = bytearray()
        while not self._stop.is_set():
            with self._lock:
                if self._session is not conn:
                    return
            if not poller.poll(50):
                continue
            try:
                chunk = conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self._lock:
                    if self._session is conn:
                        self._end_session(conn)
                    self._lock.notify_all()
                return
            searched = max(len(tail) - 1, 0)  # a CR LF may straddle two reads
            tail += chunk
            end = tail.rfind(b"\r\n", searched)
            lines = []
            if end >= 0:
                # Every line is read here, once: the replies, the executor and
                # the motion buffer all see the same request.
                lines = [self._read_line(raw) for raw in tail[:end].split(b"\r\n") if raw]
                del tail[:end + 2]
            with self._lock:
                self.bytes_received += len(chunk)
                current = self._session is conn
                for line, request in lines:
                    if not request:
                        self._unread.add(len(self.received))
                    self.received.append(line)
                    if current:
                        self._pending.append((conn, line, request))
                    else:
                        self._answered += 1  # read as the session was closed: never answered
                    outstanding = len(self.received) - self._answered
                    self.max_outstanding = max(self.max_outstanding, outstanding)
                self._lock.notify_all()

    def _read_line(self, raw):
        """read_request(raw); a line whose reading fails in the fake reads
        as {}, and is kept in `unserved`."""
        try:
            return read_request(raw)
        except Exception as error:
            line = raw.decode(errors="replace")
            self._keep_unserved(line, error)
            return line, {}

    def _keep_unserved(self, line, error):
        """Keeps a request whose serving failed in the fake, and says so in
        one line."""
        with self._unserved_lock:
            self.unserved.append((line, error))
        shown = line if len(line) <= 80 else line[:77] + "..."
        print(f"fake RMI controller: failed to serve {_printable(shown)}: {_printable(repr(error))[:200]}",
              file=sys.stderr, flush=True)

    def _serve(self, conn, line, request):
        """_take_up(), and whatever it raises but a failed write, a fault of
        the fake or of a script's `respond`, answers the request as one the
        fake cannot serve: the session goes on. A failed write raises
        OSError, as from _take_up()."""
        try:
            self._take_up(conn, line, request)
        except OSError:
            raise
        except Exception as error:
            self._keep_unserved(line, error)
            self._answer_unserved(conn)

    def _answer_unserved(self, conn):
        try:
            self._write_replies([CANNOT_SERVE], conn)
        except Exception:
            pass  # kept in `unserved` already; a failed write ended its session

    def _replies_for(self, request, line):
        if self.respond is not None:
            replies = self.respond(request, line)
            if replies is not None:
                return replies
        name = request.get("Communication") or request.get("Command") or request.get("Instruction")
        return [default_reply(request, self.state, self.error_ids.get(name, 0))]

    def _buffered_instruction(self, request):
        """`request` when it goes into the motion buffer (an instruction in
        controller mode), else None."""
        return request if self.controller and "Instruction" in request else None

    def _take_up(self, conn, line, request):
        """Answers one request that came on the session `conn`, or in
        controller mode puts an instruction in the motion buffer; FRC_Abort,
        FRC_Pause and FRC_Continue act on the executor before their reply goes
        out. A request whose session has ended does nothing at all."""
        if self._buffered_instruction(request) is not None:
            self._buffer_instruction(conn, request, line)
            return
        with self._write_lock:
            with self._lock:
                if self._session is not conn:
                    return
                if self.controller:
                    self._control_executor(request)
            self._write_replies(self._replies_for(request, line), conn)

    def _refusal(self, request):
        """The error id with which a controller refuses the instruction
        `request`, or 0 when it takes it (then the next SequenceID is due).
        Called under the lock."""
        if not self.require_initialize:
            return 0
        if self._rmi_held:
            return RMI_IN_HOLD
        if not self._rmi_running:
            return RMI_NOT_RUNNING
        if request.get("SequenceID") != self._next_sequence_id:
            self._rmi_held = True  # the number due stays due
            return INVALID_SEQUENCE_ID
        self._next_sequence_id += 1
        return 0

    def _control_executor(self, request):
        """Applies a command to the executor and the RMI state (lock held)."""
        name = request.get("Command")
        if self.error_ids.get(name, 0):
            return  # the command failed: nothing changes
        if name == "FRC_Abort":
            self._drop_buffer()
            self._paused = False
            self._rmi_running = False
        elif name == "FRC_Initialize":
            self._rmi_running = True
            self._next_sequence_id = 1
        elif name == "FRC_Reset":
            self._rmi_held = False
        elif name == "FRC_Pause":
            self._paused = True
        elif name == "FRC_Continue":
            self._paused = False
        self._wake_all()

    def _buffer_instruction(self, conn, request, line):
        """Puts an instruction that came on the session `conn` in the motion
        buffer, or refuses it as a controller does."""
        name = request["Instruction"]
        if name == "FRC_WaitTime":
            duration = wait_seconds(request.get("Time"))
        elif name in MOTION_INSTRUCTIONS:
            duration = self.motion_time
        else:
            duration = self.instruction_time
        with self._lock:
            if self._session is not conn:
                self._answered += 1  # its session has ended: never answered
                return
            refusal = self._refusal(request)
            if not refusal:
                self._buffer.append(_Buffered(conn, line, request, request.get("SequenceID") or 0, duration))
                self._wake_all()
                return
            self._answered += 1
        self._write_replies([default_reply(request, self.state, refusal)], conn)

    def _drop_buffer(self, which=None):
        """Forgets the buffered instructions (those `which` picks, all when
        None): they are never answered. Called under the lock."""
        keep = collections.deque()
        for b in self._buffer:
            if which is None or which(b):
                self.dropped.append(b.sequence_id)
                self._answered += 1
            else:
                keep.append(b)
        self._buffer = keep
        self._wake_all()

    def _reply_loop(self):
        while not self._stop.is_set():
            with self._lock:
                if not (self.auto_reply and self._pending):
                    self._lock.wait(0.05)
                line = None
                if self.auto_reply and self._pending:
                    conn, line, request = self._pending.pop(0)
                    if self._buffered_instruction(request) is None:
                        self._answered += 1
            if line is None:
                try:
                    self._flush_batch()  # coalesced replies go out once the requests pause
                except OSError:
                    pass  # the write failed and ended its session; the next one is served
                continue
            if self._wait_reply_delay():
                return
            try:
                self._serve(conn, line, request)
            except OSError:
                pass  # the write failed and ended its session; the next one is served

    def _wait_reply_delay(self):
        """Waits `reply_delay` from now, however long, the delay read again
        at every wake: a shorter one set meanwhile ends it. True when stop()
        ended the wait."""
        if not self._reply_delay:
            return False
        start = time.monotonic()
        with self._lock:
            while not self._stop.is_set():
                left = start + self._reply_delay - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(min(left, threading.TIMEOUT_MAX))
        return True

    def _wake_all(self):
        """Wakes the waiters of the session and the executor (lock held)."""
        self._lock.notify_all()
        self._work.notify_all()

    def _execute(self):
        """The executor: works through the motion buffer in order, each
        instruction for its duration (held while paused), and answers it when
        it completes."""
        while not self._stop.is_set():
            current = None
            try:
                current = self._run_next()
                if current is not None:
                    self._complete(current)
            except Exception as error:  # a fault of the fake or of a script's `respond`
                self._unserved_instruction(current, error)

    def _run_next(self):
        """Waits while the instruction at the head of the buffer runs;
        returns it once it completes, or None when it was dropped meanwhile
        or there was none."""
        with self._lock:
            if not self._buffer or self._paused:
                self._work.wait(0.05)
                return None
            current = self._buffer[0]
            deadline = None
            while True:
                if self._stop.is_set() or not self._buffer or self._buffer[0] is not current:
                    current = None  # dropped: never answered
                    break
                now = time.monotonic()
                if self._paused:
                    if deadline is not None:
                        current.remaining = max(0.0, deadline - now)
                        deadline = None
                    self._work.wait(0.05)
                    continue
                if deadline is None:
                    deadline = now + current.remaining
                if now >= deadline:
                    break
                # A wait longer than the platform takes at once is waited
                # in turns; FRC_Abort, FRC_Pause and stop() wake each.
                self._work.wait(min(deadline - now, threading.TIMEOUT_MAX))
        return current

    def _complete(self, current):
        with self._write_lock:
            with self._lock:
                if not self._buffer or self._buffer[0] is not current:
                    return  # dropped while the executor waited for the lock
                self._buffer.popleft()
                self._answered += 1
                # A joint motion to absolute angles leaves the robot there.
                request = current.request
                if request.get("Instruction") == "FRC_JointMotionJRep" and isinstance(request.get("JointAngle"), dict):
                    self.state.joint_angles.update(request["JointAngle"])
            try:
                self._write_replies(self._replies_for(current.request, current.line), current.session)
            except OSError:
                pass  # the write failed and ended its session
            with self._lock:
                self.completed.append(current.sequence_id)
                self._lock.notify_all()

    def _unserved_instruction(self, current, error):
        """Answers the instruction `current`, whose serving failed in the
        executor, as one the fake cannot serve; the executor goes on with the
        next. With None (the failure came before it completed), the one at
        the head of the buffer."""
        with self._write_lock:
            with self._lock:
                if current is None and self._buffer:
                    current = self._buffer[0]
                if current is None:
                    self._keep_unserved("", error)
                    return
                if self._buffer and self._buffer[0] is current:
                    self._buffer.popleft()
                    self._answered += 1
                    self._wake_all()
            self._keep_unserved(current.line, error)
            self._answer_unserved(current.session)

    def _write_replies(self, replies, session):
        """Writes the replies made for `session`, or adds them to the
        coalesced batch, which holds the replies of one session only."""
        data = [encode(r) for r in replies]
        with self._write_lock:
            if self.coalesce > 1:
                with self._lock:
                    if self._session is not session:
                        return  # its session has ended
                    if self._batch_session is not session:
                        self._batch, self._batch_session = [], session
                    self._batch.extend(data)
                    full = len(self._batch) >= self.coalesce
                if full:
                    self._flush_batch()
                return
            for d in data:
                self._write(d, session)

    def _flush_batch(self):
        with self._write_lock:
            with self._lock:
                batch, session, self._batch = self._batch, self._batch_session, []
            if batch:
                self._write(b"".join(batch), session)

    def _write(self, data, session, whole=False):
        """Writes `data` on `session` while it is the current session, split
        in two when the script asks for it and not `whole`; on a session
        that has ended it writes nothing.

        The write waits for the client to read, as long as it takes: a
        controller's TCP stack neither drops a reply nor sends part of one.
        It is whole or the session ends: a write that fails (the client
        left, or close_session() or stop() shut the connection down under
        it) ends its session, if still current, and raises OSError."""
        with self._lock:
            if session is None or self._session is not session:
                return
            self._users[session] += 1
        try:
            if self.split_replies and not whole and len(data) > 1:
                half = len(data) // 2
                session.sendall(data[:half])
                time.sleep(0.02)
                session.sendall(data[half:])
            else:
                session.sendall(data)
        except OSError:
            with self._lock:
                if self._session is session:
                    self._end_session(session)
            raise
        finally:
            with self._lock:
                self._release(session)


def _shut_down(conn):
    """Shuts `conn` down both ways, if it is there and still open: a write
    blocked on it fails at once, and its reader sees the end."""
    if conn is None:
        return
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


# The control characters, C0, DEL and C1, each shown as its escape: a line a
# client sent cannot move the cursor, clear the terminal or set its title.
_ESCAPES = {c: f"\\x{c:02x}" for c in (*range(0x20), *range(0x7F, 0xA0))}


def _printable(text):
    """`text` with its control characters escaped, as \\x1b."""
    return text.translate(_ESCAPES)


def _delay_arg(text):
    """A --reply-delay or --motion-time value: seconds, finite and not below 0."""
    try:
        return _seconds(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a finite number of seconds, 0 or more: {text!r}") from None


def _port_arg(text, lowest=1):
    """A port to listen on: a whole number from `lowest` to 65535."""
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not lowest <= port <= 65535:
        raise argparse.ArgumentTypeError(f"not a port from {lowest} to 65535: {text!r}")
    return port


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="It listens on --host (a loopback address; 127.0.1.1 by default): TCP port 16001 (or --port) for\n"
               "the handshake, and a TCP session port that the system chooses, printed at start and named in\n"
               "the handshake reply. Ctrl-C stops it.")
    parser.add_argument("--host", default="127.0.1.1", help="loopback address to bind (default 127.0.1.1)")
    parser.add_argument("--port", type=_port_arg, default=HANDSHAKE_PORT, help="handshake port (default 16001)")
    parser.add_argument("--major", type=int, default=7, help="RMI major version reported (default 7)")
    parser.add_argument("--minor", type=int, default=3, help="RMI minor version reported (default 3)")
    parser.add_argument("--reply-delay", type=_delay_arg, default=0.0, help="seconds before each reply")
    parser.add_argument("--quiet", action="store_true", help="do not print the lines received")
    parser.add_argument("--session-port", type=lambda text: _port_arg(text, 0), default=0,
                        help="session port to listen on, named in the handshake reply (default 0: any free port)")
    parser.add_argument("--mode", choices=("controller", "in-order"), default="controller",
                        help="controller: commands answered at once, instructions when they complete "
                             "(default); in-order: every request answered in the order it came")
    parser.add_argument("--motion-time", type=_delay_arg, default=1.0,
                        help="seconds each motion instruction takes in controller mode (default 1.0)")
    args = parser.parse_args()

    try:
        fake = FakeRmiController(args.host, args.port, args.major, args.minor, session_port=args.session_port,
                                 controller=args.mode == "controller", motion_time=args.motion_time)
    except (OSError, ValueError) as e:  # such as an address that does not read, or a port in use
        parser.error(f"cannot listen on {args.host}: {e}")
    fake.reply_delay = args.reply_delay
    fake.start()
    print(f"fake RMI controller on {args.host}:{args.port} (session port {fake.session_port}); Ctrl-C stops it",
          flush=True)
    shown = 0
    try:
        while True:
            time.sleep(0.1)
            if not args.quiet:
                with fake._lock:
                    new = fake.received[shown:]
                shown += len(new)
                for line in new:
                    print("<-", _printable(line), flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        fake.stop()


if __name__ == "__main__":
    main()
