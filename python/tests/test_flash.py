"""Flash downloads by each method, judged by srec_cmp against the ECU
memory that the simulated interface writes out; failures and -2 while a
flash runs."""
import threading

import pytest

import dornak
from conftest import srec_equal, unlock, write_srec


def pattern(size: int, seed: int) -> bytes:
    return bytes((i * 7 + seed) & 0xFF for i in range(size))


# protocol, identifiers, method, segments (address ranges differ per case:
# the memory file holds everything the ECU was written since the process began)
CASES = [
    (3, (0x7E0, 0x7E8), "segment", [(0x10000, pattern(3000, 1)), (0x12000, pattern(700, 2))]),
    (3, (0x7E0, 0x7E8), "converted", [(0x30000, pattern(2048, 3))]),
    (14, (0x750, 0x758), "block", [(0xA04000, pattern(5 * 1024, 4))]),
]


@pytest.mark.parametrize("protocol, ids, method, segments", CASES, ids=[c[2] for c in CASES])
def test_flash_writes_the_file_into_the_ecu(vci, tmp_path, memory_out, protocol, ids, method, segments):
    image = write_srec(tmp_path / "image.s19", segments)
    line = vci.line(17, protocol=protocol, tx=ids[0], rx=ids[1])
    if method == "segment":
        unlock(line)
    seen = []
    flash = line.flash(image, method=method, callback=seen.append)
    result = flash.wait(timeout=60)
    assert (flash.status, flash.progress, flash.done) == (2, 100, True)
    assert seen[-1] == 100 and seen == sorted(seen)
    if method == "converted":  # lowest address, byte count, CRC-32 of the data
        assert result[4:8] == (2048).to_bytes(4, "big")
        assert "CRC-32" in flash.verified
    lowest = min(a for a, _ in segments)
    highest = max(a + len(d) for a, d in segments)
    compared = srec_equal(memory_out, image, lowest, highest)
    assert compared.returncode == 0, compared.stdout + compared.stderr


def test_flash_on_k_line_by_converted_image(vci, tmp_path):
    image = write_srec(tmp_path / "image.s19", [(0x8000, pattern(512, 5))])
    line = vci.line(7, protocol=1, address=0x10)
    line.init()
    flash = line.flash(image)
    assert flash.method == "converted"
    result = flash.wait(timeout=60)
    assert result[-8:-4] == (512).to_bytes(4, "big")


def test_progress_iterates_to_the_end(vci, tmp_path):
    image = write_srec(tmp_path / "image.s19", [(0xA10000, pattern(8 * 1024, 6))])
    flash = vci.line(17, protocol=14, tx=0x750, rx=0x758).flash(image)
    percents = list(flash)
    assert percents[-1] == 100 and percents == sorted(set(percents)) and len(percents) > 2
    flash.wait()


def test_refused_download_raises_with_code_and_causes(vci, tmp_path):
    image = write_srec(tmp_path / "image.s19", [(0x40000, pattern(256, 7))])
    line = vci.line(17, protocol=3, tx=0x7E0, rx=0x7E8)
    line.request(b"\x10\x01")  # default session, locked: the ECU refuses RequestDownload
    flash = line.flash(image)
    with pytest.raises(dornak.TransferFailed) as failed:
        flash.wait(timeout=60)
    assert flash.status == 0 and flash.result == -15
    assert failed.value.causes, "the library's debug lines of the download"
    assert all(c.startswith("DORNAK - ") for c in failed.value.causes)
    assert "image.s19" in str(failed.value)


@pytest.mark.parametrize("protocol, method", [(3, "block"), (7, "converted"), (2, None)])
def test_methods_the_protocol_type_has_not_are_refused(vci, protocol, method, tmp_path):
    arguments = dict(address=0x10) if protocol == 2 else dict(tx=0x7E0, rx=0x7E8)
    line = vci.line(7 if protocol == 2 else 17, protocol=protocol, **arguments)
    with pytest.raises(ValueError, match="flashes by"):
        line.flash(tmp_path / "image.s19", method=method)


def test_call_from_another_thread_while_a_flash_runs_gets_busy_at_once(vci, tmp_path):
    # 24 units of 1 KiB, each keeping the ECU busy for wall-clock time.
    image = write_srec(tmp_path / "image.s19", [(0xA20000, pattern(24 * 1024, 8))])
    flash = vci.line(17, protocol=14, tx=0x750, rx=0x758).flash(image)
    for percent in flash:
        if percent > 0:  # the worker holds the library's lock now
            break
    outcome = {}

    def other() -> None:
        try:
            outcome["value"] = vci.supply_voltage()
        except dornak.Error as error:
            outcome["error"] = error

    thread = threading.Thread(target=other)
    thread.start()
    thread.join(timeout=5)
    assert not thread.is_alive(), "the call waited instead of being refused at once"
    assert flash.progress < 100 and not flash.done, "the flash ended before the test could overlap it"
    busy = outcome.get("error")
    assert isinstance(busy, dornak.Busy) and busy.code == -2
    assert "another call runs" in str(busy)
    assert busy.causes == []  # the flash's lines are not this call's
    flash.wait(timeout=60)
    assert vci.supply_voltage() > 0  # free again: nothing retried behind the caller's back


def test_lines_of_a_failing_flash_go_to_it_not_to_a_call_refused_meanwhile(vci, tmp_path, simulator):
    image = write_srec(tmp_path / "image.s19", [(0xA40000, pattern(16 * 1024, 9))])
    # The block-flash commands (221/1) fail once 20 of them have run: late in
    # the write pass, with the library's debug lines of the failed command.
    simulator.HvSimFailCommand(221, 1, 20, 1, 1, 2)
    try:
        flash = vci.line(17, protocol=14, tx=0x750, rx=0x758).flash(image)
        for percent in flash:
            if percent > 0:
                break
        refused = {}
        thread = threading.Thread(target=lambda: refused.update(error=_error_of(vci.supply_voltage)))
        thread.start()
        thread.join(timeout=5)
        with pytest.raises(dornak.TransferFailed) as failed:
            flash.wait(timeout=60)
    finally:
        simulator.HvSimFailCommand(221, 1, 0, 0, 0, 0)
    assert isinstance(refused["error"], dornak.Busy) and refused["error"].causes == []
    assert any("CCmde_PerformTransferData_1KR()" in line for line in failed.value.causes), failed.value.causes
    with pytest.raises(dornak.UnknownLine) as later:
        vci.line(99, protocol=3, tx=0x7E0, rx=0x7E8)
    assert later.value.causes == []  # the flash's lines stay with the flash


def _error_of(call):
    try:
        call()
    except dornak.Error as error:
        return error
    return None


def test_converted_download_reporting_another_crc_fails_verification(vci, tmp_path, simulator):
    image = write_srec(tmp_path / "image.s19", [(0x60000, pattern(1024, 10))])
    line = vci.line(17, protocol=3, tx=0x7E0, rx=0x7E8)
    line.request(b"\x3E\x00")
    summary = dornak.read_flash_file(str(image))
    wrong_crc = (summary.crc32 ^ 1).to_bytes(4, "big")
    # The download command's answer: interface header, then address, count, CRC.
    answer = bytes.fromhex("01 00 00 00 05") + (0x60000).to_bytes(4, "big") + (1024).to_bytes(4, "big") + wrong_crc
    simulator.HvSimQueueAnswer(0, 1, answer, len(answer))
    flash = line.flash(image, method="converted")
    with pytest.raises(dornak.VerificationFailed, match="CRC-32"):
        flash.wait(timeout=60)
    assert flash.status == 2, "the library reported it done: only the check can tell"


@pytest.mark.parametrize("text, line, fault", [
    ("S1130000000102030405060708090A0B0C0D0E0F75\nS9030000FC\n", 1, "bad checksum"),  # 74 is right
    ("S00600004844521B\nS113000000\n", 2, "count byte"),
    (":0400000001020304F2\n", 0, "no end-of-file record"),
    (":0400000001020304F2\n:0400100001020304F1\n:00000001FF\n", 2, "bad checksum"),  # E2 is right
])
def test_corrupt_flash_file_is_refused_naming_its_line(vci, tmp_path, text, line, fault):
    path = tmp_path / "image.s19"
    path.write_text(text)
    ecu = vci.line(17, protocol=3, tx=0x7E0, rx=0x7E8)
    with pytest.raises(dornak.FlashFileError, match=fault) as refused:
        ecu.flash(path)
    assert refused.value.line == line


def test_leaving_the_session_waits_for_a_running_flash(simulator, tmp_path):
    image = write_srec(tmp_path / "image.s19", [(0xA60000, pattern(8 * 1024, 11))])
    with dornak.Interface() as vci:
        flash = vci.line(17, protocol=14, tx=0x750, rx=0x758).flash(image)
    # The close was not refused with -2: the download had ended before it.
    assert flash.done and flash.status == 2
    with dornak.Interface() as again:
        assert again.supply_voltage() > 0
