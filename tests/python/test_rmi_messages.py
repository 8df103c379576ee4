"""The RMI message model from Python: variant classes, connection packets,
member records and enums."""
import pytest

import _korvane_core as k
from _korvane_core import rmi

CONNECT_TEXT = '{\n  "Communication": "FRC_Connect"\n}'


def test_connection_packet_texts():
    assert str(rmi.FrcConnect()) == CONNECT_TEXT
    assert len(str(rmi.FrcConnect())) == 36
    assert str(rmi.FrcDisconnect()) == CONNECT_TEXT.replace("FRC_Connect", "FRC_Disconnect")
    assert str(rmi.FrcTerminateResponse()) == '{\n  "Communication": "FRC_Terminate"\n}'


@pytest.mark.parametrize(
    "cls, other",
    [(rmi.FrcConnect, rmi.FrcDisconnect), (rmi.FrcDisconnect, rmi.FrcConnect)],
)
def test_request_round_trip_and_mismatch(cls, other):
    packet = cls().into_send_packet()
    assert isinstance(packet, rmi.SendPacket) and not isinstance(packet, rmi.ResponsePacket)
    back = cls.from_send_packet(packet)
    assert type(back) is cls
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        cls.from_send_packet(other().into_send_packet())
    with pytest.raises(TypeError, match=f"^argument 'packet': '{cls.__name__}' object is not an instance of 'SendPacket'$"):
        cls.from_send_packet(cls())
    assert cls.counterpart_typeinfo().counterpart_typeinfo() is cls


def test_response_envelope_rejected_where_request_expected():
    r = rmi.CommunicationResponse.FrcTerminate(rmi.FrcTerminateResponse())
    envelope = rmi.ResponsePacket.Communication(r)
    # The variant object is named by its qualified name.
    with pytest.raises(TypeError, match="^argument 'packet': 'ResponsePacket.Communication' object is not an instance "
                                        "of 'SendPacket'$"):
        rmi.FrcConnect.from_send_packet(envelope)
    with pytest.raises(TypeError, match=r"^FrcConnect.from_send_packet\(\) missing 1 required positional argument: "
                                        "'packet'$"):
        rmi.FrcConnect.from_send_packet()
    assert r.error_id == 0 and r.packet_name == "FRC_Terminate"
    with pytest.raises(ValueError, match="Packet type mismatch"):
        rmi.FrcConnectResponse.from_response_packet(envelope)


@pytest.mark.parametrize("cls", [rmi.FrcConnectResponse, rmi.FrcDisconnectResponse, rmi.FrcSystemFaultResponse,
                                 rmi.Communication, rmi.CommunicationResponse, rmi.SendPacket, rmi.ResponsePacket,
                                 rmi.Command, rmi.CommandResponse, rmi.Instruction, rmi.InstructionResponse,
                                 rmi.Position, rmi.Configuration, rmi.FrameData, rmi.LocalConditionBlock,
                                 rmi.OffsetRegisterNumbers, rmi.OnOff, rmi.SoftwareOptions])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_variant_class_form():
    p = rmi.SendPacket.Communication(rmi.Communication.FrcConnect(rmi.FrcConnect()))
    assert len(p) == 1 and [type(x) for x in p] == [rmi.Communication.FrcConnect]
    a, b = p._0, p[0]
    assert a is not b and type(a) is rmi.Communication.FrcConnect and type(b) is type(a)
    class Index:
        def __index__(self):
            return 0

    assert type(p[False]) is type(p[Index()]) is rmi.Communication.FrcConnect
    for idx, exc in [(1, IndexError), (True, IndexError), (2**64, OverflowError), (-1, OverflowError),
                     ("a", TypeError), (1.0, TypeError), (None, TypeError)]:
        with pytest.raises(exc) as info:
            p[idx]
        if exc is IndexError:
            assert str(info.value) == "tuple index out of range"
        if exc is TypeError:
            assert str(info.value).startswith("argument 'idx': ")
    match p:
        case rmi.SendPacket.Instruction(_):
            pytest.fail("matched the wrong variant")
        case rmi.SendPacket.Communication(rmi.Communication.FrcConnect(req)):
            assert type(req) is rmi.FrcConnect
    # The operations check their object first, whatever class they are called through.
    for op in (rmi.SendPacket.Command.__len__, lambda o: rmi.SendPacket.Command.__getitem__(o, 0),
               rmi.SendPacket.Command._0.__get__):
        with pytest.raises(TypeError, match="^'SendPacket.Communication' object is not an instance of "
                                            "'SendPacket.Command'$"):
            op(p)
    # Variant classes are no attributes of the submodule, and cannot be subclassed.
    assert rmi.FrcConnect is not rmi.Communication.FrcConnect
    with pytest.raises(TypeError):
        type("Sub", (rmi.SendPacket.Communication,), {})


@pytest.mark.parametrize("union, variants", [
    (rmi.SendPacket, ["Communication", "Command", "Instruction", "Never"]),
    (rmi.ResponsePacket, ["Communication", "Command", "Instruction", "Never"]),
    (rmi.Communication, ["FrcConnect", "FrcDisconnect"]),
    (rmi.CommunicationResponse, ["FrcConnect", "FrcDisconnect", "FrcTerminate", "FrcSystemFault"]),
])
def test_union_variant_classes_in_order(union, variants):
    classes = [(name, cls) for name, cls in vars(union).items() if isinstance(cls, type)]
    assert [name for name, _ in classes] == variants
    for name, cls in classes:
        assert cls.__name__ == name and cls.__qualname__ == f"{union.__name__}.{name}"
        assert cls.__text_signature__ == "(_0)" and cls.__bases__ == (union,) and cls.__match_args__ == ("_0",)


def test_variant_constructor_arguments():
    with pytest.raises(TypeError, match="^argument '_0': 'FrcConnect' object is not an instance of 'Command'$"):
        rmi.SendPacket.Command(rmi.FrcConnect())
    with pytest.raises(TypeError, match="^argument '_0': 'None' is not an instance of 'NeverPacket'$"):
        rmi.SendPacket.Never(None)
    with pytest.raises(TypeError, match="^argument '_0': 'FrcDisconnect' object is not an instance of 'FrcConnect'$"):
        rmi.Communication.FrcConnect(rmi.FrcDisconnect())
    ok = rmi.Communication.FrcDisconnect(_0=rmi.FrcDisconnect())
    assert ok.packet_name == "FRC_Disconnect"
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        rmi.Communication.FrcDisconnect()


@pytest.mark.parametrize("union, getters", [
    (rmi.Communication, {"packet_name"}), (rmi.Command, {"packet_name"}), (rmi.Instruction, {"packet_name"}),
    (rmi.CommunicationResponse, {"packet_name", "error_id"}), (rmi.CommandResponse, {"packet_name", "error_id"}),
])
def test_union_getters(union, getters):
    assert {name for name in ("packet_name", "error_id", "sequence_id") if hasattr(union, name)} == getters


def _uninitialized(cls):
    """An object allocated without its constructor, as Python allows."""
    return cls.__new__(cls)


@pytest.mark.parametrize("use, message", [
    (lambda: _uninitialized(rmi.SendPacket.Command)._0, "'SendPacket.Command' object is not initialized"),
    (lambda: len(_uninitialized(rmi.SendPacket.Communication)), "'SendPacket.Communication' object is not initialized"),
    (lambda: _uninitialized(rmi.Communication.FrcConnect)[0], "'Communication.FrcConnect' object is not initialized"),
    (lambda: rmi.FrcConnect.from_send_packet(_uninitialized(rmi.SendPacket.Communication)),
     "argument 'packet': 'SendPacket.Communication' object is not initialized"),
    (lambda: rmi.SendPacket.Communication(_uninitialized(rmi.Communication.FrcConnect)),
     "argument '_0': 'Communication.FrcConnect' object is not initialized"),
    (lambda: rmi.Communication.FrcConnect(_uninitialized(rmi.FrcConnect)),
     "argument '_0': 'FrcConnect' object is not initialized"),
    (lambda: rmi.JointAngles(_uninitialized(k.JointFormat), k.JointTemplate.SIX, 1, 2, 3, 4, 5, 6),
     "argument 'format': 'JointFormat' object is not initialized"),
    (lambda: rmi.JointAngles(k.JointFormat.AbsRad, _uninitialized(k.JointTemplate), 1, 2, 3, 4, 5, 6),
     "argument 'template': 'JointTemplate' object is not initialized"),
])
def test_uninitialized_objects_are_refused(use, message):
    # Such an object holds no value yet: reading it would read garbage.
    with pytest.raises(TypeError) as info:
        use()
    assert str(info.value) == message


def test_response_getters_and_round_trip():
    r = rmi.ResponsePacket.Communication(rmi.CommunicationResponse.FrcTerminate(rmi.FrcTerminateResponse()))
    assert type(r._0) is rmi.CommunicationResponse.FrcTerminate
    assert str(r._0._0) == '{\n  "Communication": "FRC_Terminate"\n}'


def test_joint_angles():
    j = rmi.JointAngles(k.JointFormat.FanucDeg, k.JointTemplate.SIX, 1, 2, 3, 4, 5, 6)
    assert j.as_array() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 0.0]
    j = rmi.JointAngles(k.JointFormat.AbsDeg, k.JointTemplate.SIX, 0, 10, 30, 0, 0, 0)
    assert (j.j2, j.j3) == (10.0, 20.0)
    j.j3 = 45.0
    assert j.j3 == 45.0 and j.j2 == 10.0
    j.j1 = 0.1
    assert j.j1 == 0.10000000149011612
    assert '"J1": 0.1,' in str(j)
    with pytest.raises(TypeError, match="j7"):
        rmi.JointAngles(k.JointFormat.FanucDeg, k.JointTemplate.SIX, 1, 2, 3, 4, 5, 6, None)
    with pytest.raises(TypeError, match="^argument 'format'"):
        rmi.JointAngles(3, k.JointTemplate.SIX, 1, 2, 3, 4, 5, 6)

    class Floaty:
        def __float__(self):
            return 2.5

    j.j4 = Floaty()
    assert j.j4 == 2.5
    with pytest.raises(TypeError, match="^argument 'j5': must be real number, not NoneType$"):
        j.j5 = None
    with pytest.raises(AttributeError):
        del j.j5
    # Beyond the 32-bit range a value becomes an infinity, which JSON shows as null.
    j.j9 = 1e300
    assert j.j9 == float("inf") and '"J9": null' in str(j)
    assert str(rmi.JointAngles(k.JointFormat.FanucDeg, k.JointTemplate.SIX, 0, 0, 0, 0, 0, 0)) == (
        "{\n" + ",\n".join(f'  "J{i}": 0.0' for i in range(1, 10)) + "\n}")


@pytest.mark.parametrize("cls, members", [
    (rmi.OnOff, [("ON", 0), ("OFF", 1)]),
    (rmi.SpeedType, [("MMSec", 0), ("InchMin", 1), ("TimeSec", 2), ("MilliSeconds", 3)]),
    (rmi.TermType, [("FINE", 0), ("CNT", 1), ("CR", 2)]),
    (rmi.ApplicationType, [("Handling", 0), ("Arc", 1), ("Spot", 2), ("Dispense", 3)]),
    (rmi.PalletizingMode, [("ZERODN", 0), ("ZEROUP", 1), ("PSPIDN", 2), ("PSPIUP", 3), ("MSPIDN", 4),
                           ("MSPIUP", 5)]),
    (rmi.LcbType, [("TB", 0), ("DB", 1), ("TA", 2)]),
    (rmi.PortType, [("DOUT", 1), ("ROUT", 2)]),
    (rmi.SoftwareOptions, [("R921", 921), ("R792", 792), ("R640", 640), ("R904", 904), ("R806", 806)]),
])
def test_enum_members(cls, members):
    assert [name for name, v in vars(cls).items() if isinstance(v, cls)] == [name for name, _ in members]
    for name, value in members:
        member = getattr(cls, name)
        assert getattr(cls, name) is member  # one shared object
        assert repr(member) == str(member) == f"{cls.__name__}.{name}" and int(member) == value
        # Equal only to itself, hashed by identity, no index conversion.
        assert member != value and member == member and hash(member) == object.__hash__(member)
        with pytest.raises(TypeError):
            [0, 1, 2, 3, 4, 5][member]


def test_rmi_submodule_names_in_order():
    names = rmi.__all__
    expected = ["Command", "CommandResponse", "FrcConnect", "FrcConnectResponse", "FrcDisconnect",
                "FrcDisconnectResponse", "FrcTerminateResponse", "FrcSystemFaultResponse", "Communication",
                "CommunicationResponse", "Instruction", "InstructionResponse", "OnOff", "ApplicationType",
                "FrameData", "Configuration", "Position", "JointAngles", "LcbType", "PortType", "LocalConditionBlock",
                "OffsetRegisterNumbers", "TermType", "SpeedType", "PalletizingMode", "SendPacket", "ResponsePacket",
                "SoftwareOptions"]
    assert [n for n in names if n in expected] == expected
    assert rmi.FrameData is not getattr(k.hmi, "FrameData", None)
    assert "NeverPacket" not in names


class _CallsBack:
    """A joint value whose conversion runs code against the record being set."""

    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 1.0


@pytest.mark.parametrize("action, message", [
    (lambda j: j.j2, "Already mutably borrowed"),      # reads the record being assigned
    (lambda j: j.as_array(), "Already mutably borrowed"),
    (lambda j: str(j), "Already mutably borrowed"),
    (lambda j: setattr(j, "j2", 7.0), "Already borrowed"),  # writes it
])
def test_assignment_holds_the_record_while_converting(action, message):
    j = rmi.JointAngles(k.JointFormat.FanucDeg, k.JointTemplate.SIX, 1, 2, 3, 4, 5, 6)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        j.j1 = _CallsBack(lambda: action(j))
    # The refused assignment changed nothing and released the record.
    assert j.as_array() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 0.0]
    j.j1 = _CallsBack(lambda: None)
    assert j.j1 == 1.0


def test_notices_have_no_packet_methods():
    for cls in (rmi.FrcTerminateResponse, rmi.FrcSystemFaultResponse):
        for name in ("into_response_packet", "from_response_packet", "counterpart_typeinfo"):
            assert not hasattr(cls, name)
