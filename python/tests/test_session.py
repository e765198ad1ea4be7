"""A session, UDS and KWP2000 exchanges, negative answers, stale lines."""
import pytest

import dornak


def test_session_reports_versions_and_voltage(vci):
    assert vci.library_version() == 322
    assert vci.firmware_version() == bytes.fromhex("03 16 01 00 20 26")
    assert vci.supply_voltage() == pytest.approx(12.6, abs=1e-6)


def test_second_open_and_call_after_close_are_busy(simulator):
    vci = dornak.Interface()
    with vci:
        with pytest.raises(dornak.Busy) as second:
            vci.open()
    assert second.value.code == -2 and second.value.function == "_openSession"
    with pytest.raises(dornak.Busy) as closed:
        vci.supply_voltage()
    assert "no session" in str(closed.value)


def test_uds_exchanges_on_can(vci):
    ecu = vci.line(17, protocol=3, tx=0x7E0, rx=0x7E8, bitrate=500000)
    assert ecu.request(b"\x22\xF1\x90") == b"\x62\xF1\x90" + b"WDORNAKSIM0000001"
    dtcs = ecu.request(b"\x19\x02\xFF")
    assert dtcs[:2] == b"\x59\x02" and (len(dtcs) - 3) % 4 == 0
    # The 29-bit gateway under protocol type 9.
    gateway = vci.line(17, protocol=9, tx=0x18DA10F1, rx=0x18DAF110)
    assert gateway.request(b"\x22\xF1\x90").endswith(b"WDORNAKSIM0000029")


def test_negative_answer_raises_with_nrc_name_unless_raw(vci):
    ecu = vci.line(17, protocol=3, tx=0x7E0, rx=0x7E8)
    with pytest.raises(dornak.NegativeResponse) as negative:
        ecu.request(b"\x2E\x01\x00\xCA\xFE")  # writing needs a non-default session
    e = negative.value
    assert (e.service, e.nrc) == (0x2E, 0x7F)
    assert (e.service_name, e.nrc_name) == ("WriteDataByIdentifier", "serviceNotSupportedInActiveSession")
    assert str(e) == ("negative response to WriteDataByIdentifier (0x2E): 0x7F serviceNotSupportedInActiveSession")
    assert ecu.request(b"\x2E\x01\x00\xCA\xFE", raw=True) == b"\x7F\x2E\x7F"


def test_kwp2000_exchanges_on_k_line(vci):
    ecu = vci.line(7, protocol=1, address=0x10, init="fast")
    with pytest.raises(dornak.NoAnswer):
        ecu.request(b"\x21\x01")  # a K-line ECU answers only after its initialisation
    assert ecu.init() == bytes.fromhex("C1 EF 8F")
    assert ecu.request(b"\x21\x01")[:2] == b"\x61\x01"
    assert ecu.multi_frame(b"\x21\x01", 1)[:2] == b"\x61\x01"
    ecu.broadcast(b"\x3E\x01")
    with pytest.raises(dornak.NegativeResponse) as negative:
        ecu.request(b"\x31\x01")
    # On a K-line the KWP2000 names apply.
    assert negative.value.service_name == "StartRoutineByLocalIdentifier"
    assert negative.value.nrc_name == "serviceNotSupported"


def test_lines_made_before_another_selection_are_refused(vci):
    can = vci.line(17, protocol=3, tx=0x7E0, rx=0x7E8)
    can.request(b"\x3E\x00")
    vci.line(7, protocol=1, address=0x10).init()
    # Without the check the request would go to the K-line ECU now selected.
    with pytest.raises(dornak.StaleLine):
        can.request(b"\x22\xF1\x90")
    line = vci.line(17, protocol=3, tx=0x7E0, rx=0x7E8)
    vci.firmware_version()  # clears the library's line selection
    with pytest.raises(dornak.StaleLine):
        line.request(b"\x22\xF1\x90")


@pytest.mark.parametrize("arguments, message", [
    (dict(number=17, protocol=3, address=0x10), "tx= and rx="),
    (dict(number=7, protocol=1, tx=0x7E0, rx=0x7E8), "address="),
    (dict(number=17, protocol=3, tx=0x800, rx=0x7E8), "does not fit"),
    (dict(number=17, protocol=9, tx=0x18DA10F1, rx=0x18DAF110, bitrate=500000), "bitrate"),
    (dict(number=17, protocol=3, tx=0x7E0, rx=0x7E8, init="five-baud"), "no choice of initialisation"),
    (dict(number=17, protocol=15, tx=0x7E0, rx=0x7E8), "outside 1..14"),
])
def test_bad_line_arguments_are_refused_before_anything_is_sent(vci, arguments, message):
    with pytest.raises(ValueError, match=message):
        vci.line(**arguments)


def test_library_errors_carry_code_name_and_meaning(vci):
    with pytest.raises(dornak.UnknownLine) as unknown:
        vci.line(99, protocol=3, tx=0x7E0, rx=0x7E8)
    e = unknown.value
    assert (e.code, e.name, e.meaning) == (-6, "UNKNOWN_LINE", "unknown line number")
    assert str(e).startswith("_changeComLine returned -6 (UNKNOWN_LINE: unknown line number)")
    assert isinstance(e, dornak.Error)


def test_unlock_with_a_key_function(vci):
    ecu = vci.line(17, protocol=9, tx=0x18DA10F1, rx=0x18DAF110)  # the gateway's "add" algorithm
    ecu.request(b"\x10\x03")
    with pytest.raises(dornak.NegativeResponse) as refused:
        ecu.unlock(1, lambda seed: seed)
    assert refused.value.nrc_name == "invalidKey"
    seen = []

    def key(seed: bytes) -> bytes:
        seen.append(seed)
        return ((int.from_bytes(seed, "big") + 0x01020304) % (1 << 32)).to_bytes(4, "big")

    assert ecu.unlock(1, key) == seen[0] and len(seen[0]) == 4
    assert ecu.unlock(1, key) == bytes(4)  # unlocked: an all-zero seed, no key sent
    assert len(seen) == 1
