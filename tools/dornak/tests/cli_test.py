#!/usr/bin/env python3
"""Runs of the dornak executable against the simulated interface beside it.

    cli_test.py --program PATH [--emulator WRAPPER] [unittest arguments]

With --emulator (the Win32 build) dornak.exe runs under Wine. The flashed
memory is judged with srec_cmp and the CRC with zlib, not with our own code.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

PROGRAM = None
EMULATOR = None
FLIPPING_CONVERTER = None
SOURCE = os.path.dirname(os.path.abspath(__file__))
WORKED_EXAMPLE = os.path.join(SOURCE, '..', 'examples', 'unlock-write-read-reset.dornak')


def windows():
    return EMULATOR is not None


def run(args, env=None, stdin=None, timeout=180, program=None):
    command = ([EMULATOR] if windows() else []) + [program or PROGRAM] + args
    full_env = dict(os.environ)
    for name in ('HALVEN_SIM_PROFILE', 'HALVEN_SIM_TRACE', 'HALVEN_SIM_MEMORY_OUT', 'HALVEN_SIM_REALTIME',
                 'HALVEN_SIM_REPLAY', 'HALVEN_RECORDER_OUT', 'DORNAK_DEBUG_OUTPUT'):
        full_env.pop(name, None)
    full_env.update(env or {})
    p = subprocess.run(command, input=stdin, capture_output=True, text=True, env=full_env, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def records(stdout):
    """Every stdout line must be one JSON object with "command" and "ok"."""
    out = []
    for line in stdout.splitlines():
        if not line.strip():
            continue
        record = json.loads(line)
        assert isinstance(record, dict), line
        assert 'ok' in record and 'command' in record, line
        out.append(record)
    assert out and out[-1].get('event') == 'summary', stdout
    return out


def write_srecord(path, segments):
    """S3 records of 32 bytes, S7 end; our own writer, independent of dornak's."""
    lines = ['S00600004844521B']
    for address, data in segments:
        for offset in range(0, len(data), 32):
            chunk = data[offset:offset + 32]
            body = bytes([len(chunk) + 5]) + (address + offset).to_bytes(4, 'big') + chunk
            lines.append('S3' + body.hex().upper() + '%02X' % (~sum(body) & 0xFF))
    lines.append('S70500000000FA')
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n')


def pattern(n, seed):
    state, out = seed, bytearray()
    for _ in range(n):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out.append(state >> 16 & 0xFF)
    return bytes(out)


class CliTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='dornak_cli_')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def trace(self, name='trace.jsonl'):
        try:
            with open(self.path(name)) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def posts(self, trace):
        return [e for e in trace if e.get('fn') == '_HvPostCommand']

    def assertExit(self, result, status):
        code, out, err = result
        self.assertEqual(code, status, 'stdout:\n%s\nstderr:\n%s' % (out, err))


CAN = ['--line', '17', '--protocol', '3', '--tx', '7E0', '--rx', '7E8']
KLINE = ['--line', '7', '--protocol', '1', '--address', '10']
GATEWAY = ['--line', '17', '--protocol', '9', '--tx', '18DA10F1', '--rx', '18DAF110']


class Scripts(CliTest):
    def test_workedExample_unlocksWritesReadsBackAndResets(self):
        result = run(['--json', 'run', WORKED_EXAMPLE], env={'HALVEN_SIM_TRACE': self.path('trace.jsonl')})
        self.assertExit(result, 0)
        recs = records(result[1])
        by_step = {}
        for r in recs:
            by_step.setdefault(r.get('step'), []).append(r)
        self.assertTrue(all(r['ok'] for r in recs), result[1])
        self.assertTrue(by_step['unlock'][0]['unlocked'])
        self.assertEqual(by_step['read-did'][0]['dids'], [{'did': '0100', 'value': 'CA FE'}])
        self.assertEqual(by_step['reset'][0]['answer'], '51 01')
        # one session: opened once, closed once, everything in between
        calls = [e['fn'] for e in self.trace()]
        self.assertEqual(calls.count('_HvSelectDevice'), 1, calls)
        self.assertEqual(calls.count('_HvCloseSession'), 1, calls)
        payloads = [p['payload'] for p in self.posts(self.trace())]
        self.assertIn('2E0100CAFE', payloads)
        self.assertLess(payloads.index('2E0100CAFE'), payloads.index('220100'))

    def test_failingExpect_stopsTheScriptNamingTheStepAndItsLine(self):
        with open(WORKED_EXAMPLE) as f:
            lines = f.read().splitlines()
        number = next(i for i, l in enumerate(lines, 1) if l.startswith('read-did'))
        lines[number - 1] = 'read-did 0100 expect 62 01 00 BE EF'
        with open(self.path('bad.dornak'), 'w') as f:
            f.write('\n'.join(lines) + '\n')
        code, out, err = run(['run', self.path('bad.dornak')])
        self.assertEqual(code, 1, out + err)
        self.assertIn('line %d (read-did 0100 expect 62 01 00 BE EF)' % number, err)
        self.assertIn('got 62 01 00 CA FE', err)
        self.assertNotIn('ECUReset', out)  # the step after it did not run
        code, out, _ = run(['--json', 'run', self.path('bad.dornak')])
        failed = [r for r in records(out) if not r['ok'] and r.get('event') != 'summary']
        self.assertEqual(failed[0]['line'], number)
        self.assertEqual(failed[0]['step'], 'read-did')

    def test_scriptFromStandardInput_andNegativeAnswerExits3(self):
        script = 'line 17\nprotocol 3\naddress E007E807\nsend 22 F1 90 expect 62 F1 90\nread-did F199\nsend 3E 00\n'
        code, out, err = run(['run', '-'], stdin=script)
        self.assertEqual(code, 3, out + err)
        self.assertIn('WDORNAKSIM0000001', out)
        self.assertIn('line 5 (read-did F199): negative response to ReadDataByIdentifier (0x22): 0x31 requestOutOfRange',
                      err)
        self.assertNotIn('TesterPresent', out)

    def test_usageErrorAnywhereInTheScript_isFoundBeforeAnythingIsSent(self):
        cases = {
            'protocol 1\n': 'line 3: protocol: line 17 is a CAN line and cannot carry protocol type 1',
            'multi 2 21 01\n': 'multi-frame exchanges run under protocol types 1 and 4 only',
            'send 22 F1 9\n': 'malformed hex',
            'flash /no/such/file.s19\n': 'does not exist',
            'unlock 1 rot13 00\n': 'usage: unlock',
            'bogus 1\n': 'unknown step "bogus"',
        }
        for line, message in cases.items():
            with self.subTest(line=line):
                script = 'line 17\nprotocol 3\n' if 'protocol 1' in line else 'line 17\nprotocol 3\naddress E007E807\n'
                with open(self.path('s.dornak'), 'w') as f:
                    f.write(script + line)
                trace = self.path('trace_%d.jsonl' % len(line))
                code, out, err = run(['run', self.path('s.dornak')], env={'HALVEN_SIM_TRACE': trace})
                self.assertEqual(code, 2, out + err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(trace) and os.path.getsize(trace) > 0, 'something was sent')

    def test_testerPresent_isSentBetweenStepsAndDuringWaits(self):
        script = ('line 17\nprotocol 3\naddress tx=7E0 rx=7E8\ntester-present on 200\nwait 1100\n'
                  'tester-present off\nwait 500\n')
        code, out, err = run(['run', '-'], stdin=script, env={'HALVEN_SIM_TRACE': self.path('trace.jsonl')})
        self.assertEqual(code, 0, out + err)
        present = [p for p in self.posts(self.trace()) if p['payload'] == '3E80']
        # at the step and about every 200 ms of the 1100 ms wait, none after "off"
        self.assertGreaterEqual(len(present), 5, present)
        self.assertLessEqual(len(present), 8, present)
        self.assertTrue(all(p['sub'] == 5 for p in present), present)  # a broadcast: no answer awaited

    def test_shell_runsTypedStepsInOneSessionAndGoesOnAfterAFailure(self):
        typed = 'line 7\nprotocol 1\naddress 10\ninit\nsend 21 05\nread-id 80\nquit\n'
        code, out, err = run(['shell'], stdin=typed)
        self.assertEqual(code, 0, out + err)
        self.assertIn('negative response to ReadDataByLocalIdentifier', err)
        self.assertIn('"DORNAK SIM ENGINE 0001"', out)
        self.assertIn('session closed', out)

    def typeIntoShell(self, keys):
        """Runs dornak shell on a terminal (a pty) and types each string in turn."""
        import pty
        import select
        pid, fd = pty.fork()
        if pid == 0:
            os.environ['HOME'] = self.dir
            os.execv(PROGRAM, [PROGRAM, 'shell'] + CAN)
        out = b''

        def read(until, seconds):
            nonlocal out
            end = time.monotonic() + seconds
            while time.monotonic() < end and not out.endswith(until):
                if select.select([fd], [], [], 0.05)[0]:
                    try:
                        out += os.read(fd, 4096)
                    except OSError:
                        return
        previous = b'\r'
        for k in keys:
            if previous[-1:] in (b'\r', b'\x03'):
                read(b'dornak> ', 60)  # a fresh prompt waits for the line
            os.write(fd, k)
            time.sleep(0.3)
            previous = k
        read(b'session closed\r\n', 60)
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status), out.decode(errors='replace')

    def test_shellOnATerminal_ctrlCCancelsTheLine_hexIsARequest_historyIsKept(self):
        if windows():
            self.skipTest('a pty is POSIX')
        code, out = self.typeIntoShell([b'22 F1', b'\x03', b'22 F1 90\r', b'quit\r'])
        self.assertEqual(code, 0, out)
        self.assertIn('request  22 F1 90\r\nanswer   62 F1 90', out)  # the half line was dropped
        self.assertEqual(out.count('session open'), 1, out)
        history = os.path.join(self.dir, '.dornak_history')
        self.assertEqual(os.stat(history).st_mode & 0o777, 0o600)
        # the next session recalls the line with the up arrow
        code, out = self.typeIntoShell([b'\x1b[A\x1b[A\r', b'quit\r'])
        self.assertEqual(code, 0, out)
        self.assertIn('text "WDORNAKSIM0000001"', out)


class Services(CliTest):
    def test_readDid_showsPrintableValuesAsText(self):
        code, out, err = run(['--json', 'read-did'] + CAN + ['F190', 'F187'])
        self.assertEqual(code, 0, out + err)
        did = next(r for r in records(out) if r.get('step') == 'read-did')
        self.assertEqual([d['text'] for d in did['dids']], ['WDORNAKSIM0000001', 'DRN-0001-A'])

    def test_readDtc_decodesCodesAndStatusBits_udsAndKwp2000(self):
        code, out, err = run(['--json', 'read-dtc'] + CAN)
        self.assertEqual(code, 0, out + err)
        dtcs = next(r for r in records(out) if r.get('step') == 'read-dtc')['dtcs']
        self.assertEqual([d['code'] for d in dtcs], ['P0123-45', 'U0010-00'])
        self.assertEqual(dtcs[0]['statusBits'], ['testFailed', 'testFailedThisOperationCycle', 'pendingDTC',
                                                 'confirmedDTC', 'testFailedSinceLastClear'])
        code, out, err = run(['read-dtc'] + KLINE)
        self.assertEqual(code, 0, out + err)
        self.assertIn('P0130  status E0 (warningLamp, presentAtRequest)', out)
        self.assertIn('P0420  status 24 (notPresentAtRequest, symptom 4)', out)

    def test_clearDtcThenReadDtc_inOneSession(self):
        script = 'line 17\nprotocol 3\naddress tx=7E0 rx=7E8\nclear-dtc expect 54\nread-dtc\n'
        code, out, err = run(['--json', 'run', '-'], stdin=script)
        self.assertEqual(code, 0, out + err)
        self.assertEqual(next(r for r in records(out) if r.get('step') == 'read-dtc')['count'], 0)

    def test_readId_sessionRoutineAndReset_areDecoded(self):
        code, out, err = run(['read-id'] + KLINE + ['80', '91'])
        self.assertEqual(code, 0, out + err)
        self.assertIn('identification 80 = ', out)
        self.assertIn('"DORNAK SIM ENGINE 0001"', out)
        self.assertIn('"HW 1.0"', out)
        code, out, err = run(['--json', 'session'] + CAN + ['programming'])
        self.assertEqual(code, 0, out + err)
        session = next(r for r in records(out) if r.get('step') == 'session')
        self.assertEqual((session['session'], session['p2Ms'], session['p2StarMs']), ('02', 25, 5000))
        code, out, err = run(['--json', 'routine'] + CAN + ['start', '0202'])
        self.assertEqual(code, 0, out + err)
        routine = next(r for r in records(out) if r.get('step') == 'routine')
        self.assertEqual((routine['routine'], routine['action'], routine['status']), ('0202', 'start', '00'))
        code, out, err = run(['reset'] + CAN + ['soft'])
        self.assertEqual(code, 0, out + err)
        self.assertIn('answer   51 03', out)

    def test_negativeAnswers_exit3_withTheCodeNamed(self):
        code, out, err = run(['--json', 'write-did'] + CAN + ['0100', 'CAFE'])
        self.assertEqual(code, 3, out + err)
        failed = [r for r in records(out) if not r['ok']]
        self.assertEqual(failed[0]['answer'], '7F 2E 7F')
        self.assertIn('serviceNotSupportedInActiveSession', failed[0]['error'])
        self.assertEqual(failed[-1]['exit'], 3)
        code, out, err = run(['write-did'] + CAN + ['0100', 'CAFE'])
        self.assertEqual(code, 3, out + err)
        self.assertIn('; request 2E 01 00 CA FE', err)
        self.assertIn('hint: the service needs another session first', err)

    def test_didsAreExactlyFourHexDigits(self):
        for args in (['read-did'] + CAN + ['F19'], ['read-did'] + CAN + ['F1', '90'],
                     ['write-did'] + CAN + ['100', 'CAFE'], ['run', '-']):
            with self.subTest(args=args):
                env = {'HALVEN_SIM_TRACE': self.path('trace.jsonl')}
                code, out, err = run(args, env=env, stdin='line 17\nprotocol 3\naddress tx=7E0 rx=7E8\nread-did F19\n')
                self.assertEqual(code, 2, out + err)
                self.assertIn('exactly 4 hex digits', err)
                self.assertEqual(self.trace(), [])
        code, out, err = run(['--json', 'read-did'] + CAN + ['0xF190'])
        self.assertEqual(code, 0, out + err)

    def test_suppressPositiveResponse_isSentWithoutWaitingForAnAnswer(self):
        # 10 83: extended session, no answer; the session change shows in F186.
        script = ('line 17\nprotocol 3\naddress tx=7E0 rx=7E8\nsession 83\nsend 3E 80\n'
                  'read-did F186 expect 62 F1 86 03\nsend 11 81\n')
        code, out, err = run(['--json', 'run', '-'], stdin=script, env={'HALVEN_SIM_TRACE': self.path('trace.jsonl')})
        self.assertEqual(code, 0, out + err)
        quiet = [r for r in records(out) if r.get('suppressPositiveResponse')]
        self.assertEqual([(r['step'], r['request'], r['answer']) for r in quiet],
                         [('session', '10 83', None), ('send', '3E 80', None), ('send', '11 81', None)])
        # as an exchange with the addressed ECU (sub-code 1), not a broadcast to every ECU (5)
        self.assertEqual({p['sub'] for p in self.posts(self.trace()) if p['payload'] in ('1083', '1181')}, {1})
        # a negative answer still comes and counts
        code, out, err = run(['send'] + CAN + ['27', '81'])
        self.assertEqual(code, 3, out + err)
        self.assertIn('serviceNotSupportedInActiveSession', err)
        code, out, err = run(['send'] + CAN + ['--expect', '7E', '3E', '80'])
        self.assertEqual(code, 2, out + err)
        self.assertIn('nothing to expect', err)

    def test_responsePending_extendsTheWaitByP2Star_upToItsLimit(self):
        def profile(count, interval):
            with open(self.path('profile.json'), 'w') as f:
                json.dump({'ecus': [{'name': 'engine-can', 'type': 'uds', 'requestId': '0x7E0', 'responseId': '0x7E8',
                                     'routines': {'FF00': {'result': '00'}},
                                     'responsePending': {'31': {'count': count, 'intervalMs': interval}}}]}, f)
            return {'HALVEN_SIM_PROFILE': self.path('profile.json')}
        # three 78s a second apart: beyond --timeout 1000, within P2*
        code, out, err = run(['routine'] + CAN + ['--pre', 'session extended', 'start', 'FF00'], env=profile(3, 1000))
        self.assertEqual(code, 0, out + err)
        self.assertIn('routine FF00 start: status 00', out)
        code, out, err = run(['--json', 'routine'] + CAN + ['start', 'FF00'], env=profile(30, 1000))
        self.assertEqual(code, 1, out + err)
        failed = next(r for r in records(out) if not r['ok'])
        self.assertEqual((failed['result'], failed['responsePendingLimit'], failed['waitedMs']), (-5, 4, 21000))
        self.assertIn('room for 4 response-pending answers 7F 31 78 of P2* 5000 ms', failed['error'])
        # in real time the answer's lateness shows as response pending
        env = dict(profile(3, 500), HALVEN_SIM_REALTIME='1')
        code, out, err = run(['--json', 'routine'] + CAN + ['--timeout', '1000', 'start', 'FF00'], env=env)
        self.assertEqual(code, 0, out + err)
        routine = next(r for r in records(out) if r.get('step') == 'routine')
        self.assertTrue(routine['responsePending'])
        self.assertGreaterEqual(routine['elapsedMs'], 1400)
        code, out, err = run(['routine'] + CAN + ['start', 'FF00'], env=env)
        self.assertIn('response pending: the ECU asked for more time', out)


class Addressing(CliTest):
    def test_txRx_reachesTheSameEcuAsTheRawRecord_11And29Bit(self):
        for named, raw, vin in ((CAN, CAN[:4] + ['--address', 'E007E807'], 'WDORNAKSIM0000001'),
                                (GATEWAY, GATEWAY[:4] + ['--address', 'F110DA1810F1DA18'], 'WDORNAKSIM0000029')):
            answers = []
            for link in (named, raw):
                code, out, err = run(['--json', 'read-did'] + link + ['F190'])
                self.assertEqual(code, 0, out + err)
                rec = next(r for r in records(out) if r.get('step') == 'read-did')
                answers.append(rec['answer'])
                self.assertEqual(rec['dids'][0]['text'], vin)
            self.assertEqual(answers[0], answers[1])

    def test_identifiersThatDoNotFitTheType_areUsageErrors(self):
        for args, message in (
                (['--line', '17', '--protocol', '3', '--tx', '18DA10F1', '--rx', '7E8'], 'does not fit 11 bits'),
                (['--line', '17', '--protocol', '3', '--tx', '7E0'], 'both identifiers'),
                (['--line', '17', '--protocol', '3', '--tx', '7E0', '--rx', '7E8', '--ext', '40'], 'types 7 and 12'),
                (['--line', '7', '--protocol', '1', '--tx', '10', '--rx', '11'], 'on a K-line'),
                (['--line', '7', '--protocol', '3', '--address', 'E007E807'], 'cannot carry protocol type 3')):
            with self.subTest(args=args):
                code, out, err = run(['send'] + args + ['3E', '00'])
                self.assertEqual(code, 2, out + err)
                self.assertIn(message, err)

    def test_linesAndProtocols_listEveryNumberWithWhatItIs(self):
        code, out, err = run(['--json', 'lines'])
        self.assertEqual(code, 0, out + err)
        lines = {r['number']: r for r in records(out) if r.get('event') == 'line'}
        self.assertEqual(sorted(lines), [2, 6, 7, 9, 10, 11, 12, 13, 14, 17, 18, 31, 33, 37, 38, 39, 41, 42, 43, 47, 48,
                                         57, 58])
        self.assertEqual((lines[48]['kind'], lines[48]['interface']), ('can', 'C01'))
        code, out, err = run(['--json', 'protocols'])
        self.assertEqual(code, 0, out + err)
        types = {r['type']: r for r in records(out) if r.get('event') == 'protocol'}
        self.assertEqual(sorted(types), list(range(1, 15)))
        self.assertEqual(types[14]['flashMethods'], ['block'])
        self.assertEqual(types[1]['files'], ['C_Lodge.68k', 'P_Amber.68K', 'P_Birch.68k'])
        self.assertEqual(types[9]['bindingOptions'], ['p2max', 'p3min'])
        code, out, _ = run(['protocols'])
        self.assertIn('type 3  UDS on CAN, 11-bit identifiers (code C2)', out)

    def test_bindingOptionsByName_fillTheFieldsBefore(self):
        # p2max of type 1 is the third field: w5min and p3min go in first with their defaults
        code, out, err = run(['--json', 'send', '--line', '7', '--protocol', '1', '--bind', 'p2max=400',
                              '--address', '10', '21', '01'])
        self.assertEqual(code, 0, out + err)
        protocol = next(r for r in records(out) if r.get('step') == 'protocol')
        self.assertEqual(protocol['binding'], '01 00 2C 01 01 00 90 01')

    def test_bitrateByItsValue_isLineParameterOne(self):
        # the default ECUs run at 500 kbit/s: at 250 kbit/s none answers
        for rate, status, value in (('500000', 0, '01'), ('250000', 1, '02')):
            with self.subTest(rate=rate):
                code, out, err = run(['--json', 'read-did'] + CAN + ['--bitrate', rate, 'F190'])
                self.assertEqual(code, status, out + err)
                param = next(r for r in records(out) if r.get('step') == 'param')
                self.assertEqual((param['number'], param['value']), (1, value))
        script = 'line 17\nprotocol 3\nbitrate 250000\naddress tx=7E0 rx=7E8\nread-did F190\n'
        code, out, err = run(['--json', 'run', '-'], stdin=script)
        self.assertEqual(code, 1, out + err)
        for args, message in ((['--bitrate', '125000'], 'bitrate 500000|250000'),
                              (['--param', '1=2'], '1=02 selects 250 kbit/s')):
            with self.subTest(args=args):
                code, out, err = run(['read-did'] + CAN + args + ['F190'])
                self.assertEqual(code, 2, out + err)
                self.assertIn(message, err)
        code, out, err = run(['protocols'])
        self.assertIn('parameter 1 CAN bit rate: 01 500 kbit/s, 02 250 kbit/s', out)


class Unlock(CliTest):
    def test_addAlgorithm_unlocksTheGateway(self):
        code, out, err = run(['--json', 'unlock'] + GATEWAY + ['--pre', 'session extended', '1', '--key', 'add:01020304'])
        self.assertEqual(code, 0, out + err)
        unlock = next(r for r in records(out) if r.get('step') == 'unlock')
        self.assertEqual((unlock['seed'], unlock['keyBytes'], unlock['unlocked']), ('A1 B2 C3 D4', 'A2 B4 C6 D8', True))
        # the xor key of the same constant is refused by that ECU
        code, out, err = run(['unlock'] + GATEWAY + ['--pre', 'session extended', '1', '--key', 'xor:01020304'])
        self.assertEqual(code, 3, out + err)
        self.assertIn('invalidKey', err)

    def test_keyCommand_isGivenTheSeedAndItsKeyIsSent(self):
        seen = self.path('seed.txt')
        if windows():
            program = self.path('key.bat')
            with open(program, 'w') as f:
                f.write('@echo off\r\necho %%1> "%s"\r\necho 4B7896E1\r\n' % ('Z:' + seen.replace('/', '\\')))
            command = 'Z:' + program.replace('/', '\\')
        else:
            program = self.path('key.sh')
            with open(program, 'w') as f:
                f.write('#!/bin/sh\necho "$1 level $DORNAK_SECURITY_LEVEL" > "%s"\necho 4B 78 96 E1\n' % seen)
            os.chmod(program, 0o755)
            command = program
        code, out, err = run(['--json', 'unlock'] + CAN + ['--pre', 'session extended', '1', '--key-command', command])
        self.assertEqual(code, 0, out + err)
        with open(seen) as f:
            self.assertTrue(f.read().strip().startswith('11223344'))
        unlock = next(r for r in records(out) if r.get('step') == 'unlock')
        self.assertEqual(unlock['keyBytes'], '4B 78 96 E1')


class Flash(CliTest):
    def image(self, name='image.s19', segments=None):  # also used by Readme
        segments = segments or [(0x00010000, pattern(5000, 1)), (0x00030000, pattern(1800, 2))]
        write_srecord(self.path(name), segments)
        return self.path(name), segments

    def flash(self, link, extra, file, env=None):
        env = dict(env or {})
        env['HALVEN_SIM_MEMORY_OUT'] = self.path('memory.s19')
        return run(['--json', 'flash'] + link + extra + [file], env=env)

    def assertMemoryEqualsFile(self, file):
        # srec_cmp: the data of both files, regardless of record layout and headers
        p = subprocess.run(['srec_cmp', self.path('memory.s19'), file], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_eachMethod_leavesTheEcuMemoryEqualToTheFile_withSummaryAndVerification(self):
        file, segments = self.image()
        crc = zlib.crc32(b''.join(data for _, data in sorted(segments)))
        cases = (('converted', CAN, ['--method', 'converted']),
                 ('segment', CAN, ['--pre', 'session programming; unlock 1 xor 5A5AA5A5', '--verify-routine', '0202']),
                 ('block', ['--line', '17', '--protocol', '14', '--tx', '750', '--rx', '758'], []))
        for method, link, extra in cases:
            with self.subTest(method=method):
                code, out, err = self.flash(link, extra, file)
                self.assertEqual(code, 0, out + err)
                recs = records(out)
                summary = next(r for r in recs if r.get('event') == 'file')
                self.assertEqual((summary['method'], summary['bytes'], summary['crc32'], len(summary['segments'])),
                                 (method, 6800, '%08X' % crc, 2))
                self.assertEqual(summary['segments'][0], {'start': '00010000', 'end': '00011387', 'bytes': 5000})
                transfer = next(r for r in recs if r.get('event') == 'transfer')
                self.assertTrue(transfer['ok'])
                self.assertGreater(transfer['bytesPerSecond'], 0)
                self.assertEqual(transfer['timing'], 'simulated-instant')
                verification = next(r for r in recs if r.get('event') == 'verification')
                # the converted download's reported CRC and the block protocol's
                # ECU checks can fail; a segment download's positive answers cannot
                self.assertEqual(verification['verified'], method != 'segment')
                if method == 'converted':
                    self.assertEqual(verification['ecuCrc32'], '%08X' % crc)
                if method == 'segment':
                    checks = [r for r in recs if r.get('event') == 'verify-routine']
                    self.assertEqual([(r['range'], r['crc32'], r['verified']) for r in checks],
                                     [('0x%08X-0x%08X' % (a, a + len(d) - 1), '%08X' % zlib.crc32(d), True)
                                      for a, d in segments])
                progress = [r['percent'] for r in recs if r.get('event') == 'progress']
                self.assertEqual(progress[-1], 100)
                self.assertEqual(progress, sorted(progress))
                self.assertMemoryEqualsFile(file)

    def test_imageBeyondThirtySecondsOfBus_flashesWithEitherMethod(self):
        # 900 KiB take about 33 s on a 500 kbit/s bus: more than the 30 s that
        # a data command once had, within the time-out that grows with it.
        file, _ = self.image('large.s19', [(0x00100000, pattern(900 * 1024, 3))])
        code, out, err = self.flash(CAN, ['--method', 'converted'], file)
        self.assertEqual(code, 0, out[-2000:] + err)
        self.assertFalse([r for r in records(out) if r.get('event') == 'too-large'])
        self.assertMemoryEqualsFile(file)
        code, out, err = self.flash(CAN, ['--pre', 'session programming', '--pre', 'unlock 1 xor 5A5AA5A5'], file)
        self.assertEqual(code, 0, out[-2000:] + err)
        self.assertEqual(next(r for r in records(out) if r.get('event') == 'file')['method'], 'segment')
        self.assertMemoryEqualsFile(file)

    def test_corruptFile_namesTheLineBeforeAnythingIsSent(self):
        file, _ = self.image()
        with open(file) as f:
            lines = f.read().splitlines()
        lines[4] = lines[4][:-2] + ('00' if lines[4][-2:] != '00' else '01')
        with open(file, 'w') as f:
            f.write('\n'.join(lines) + '\n')
        code, out, err = run(['flash'] + CAN + [file], env={'HALVEN_SIM_TRACE': self.path('trace.jsonl')})
        self.assertEqual(code, 2, out + err)
        self.assertIn('line 5: bad checksum', err)
        self.assertEqual(self.trace(), [])

    def test_failedFlash_printsTheLibrarysCause(self):
        with open(self.path('profile.json'), 'w') as f:
            json.dump({'ecus': [{'name': 'engine-can', 'type': 'uds', 'requestId': '0x7E0', 'responseId': '0x7E8'}]}, f)
        file, _ = self.image()
        env = {'HALVEN_SIM_PROFILE': self.path('profile.json')}
        link = ['--line', '17', '--protocol', '14', '--tx', '750', '--rx', '758']
        code, out, err = run(['flash'] + link + [file], env=env)
        self.assertEqual(code, 1, out + err)
        self.assertIn('-15 (a command of a flash transfer failed)', err)
        self.assertIn('  cause: DORNAK - CCmde_PerformTransferData_1KR() SendAddressToWrite error : SendCmd to VCI Error', err)
        code, out, err = self.flash(link, [], file, env=env)
        failed = next(r for r in records(out) if r.get('event') == 'transfer')
        self.assertFalse(failed['ok'])
        self.assertIn('DORNAK - CCmde_PerformTransferData_1KR() SendCmd returned an error', failed['debug'])

    def test_ecuRefusingRequestDownload_printsItsNegativeAnswer(self):
        # no programming session: the ECU answers RequestDownload 7F 34 7F
        file, _ = self.image()
        code, out, err = run(['flash'] + CAN + ['--method', 'segment', file])
        self.assertEqual(code, 3, out + err)
        self.assertIn('-15 (a command of a flash transfer failed)', err)
        self.assertIn('the ECU refused it: negative response to RequestDownload (0x34): 0x7F '
                      'serviceNotSupportedInActiveSession', err)
        self.assertIn('hint: the ECU wants the programming session and security access first', err)
        self.assertIn('  cause: DORNAK - ECU refused service 34: 7F 34 7F', err)
        code, out, err = self.flash(CAN, ['--pre', 'session programming'], file)
        self.assertEqual(code, 3, out + err)
        failed = next(r for r in records(out) if r.get('event') == 'transfer')
        self.assertEqual((failed['answer'], failed['negative']), ('7F 34 33', True))
        self.assertIn('securityAccessDenied', failed['error'])

    def test_rawBinaryWithALoadAddress_flashesAsThatImage(self):
        data = pattern(3000, 5)
        with open(self.path('image.bin'), 'wb') as f:
            f.write(data)
        expected, _ = self.image('expected.s19', [(0x00A00000, data)])
        code, out, err = self.flash(CAN, ['--pre', 'session programming; unlock 1 xor 5A5AA5A5',
                                          '--load-address', '0x00A00000'], self.path('image.bin'))
        self.assertEqual(code, 0, out + err)
        summary = next(r for r in records(out) if r.get('event') == 'file')
        self.assertEqual((summary['format'], summary['crc32'], summary['segments'][0]['start']),
                         ('raw binary', '%08X' % zlib.crc32(data), '00A00000'))
        self.assertMemoryEqualsFile(expected)
        code, out, err = run(['flash'] + CAN + ['--load-address', '0', expected])
        self.assertEqual(code, 2, out + err)
        self.assertIn('dornak flash: flash file "%s" is S-record and carries its own addresses' % expected, err)

    def test_instantModeThroughput_isLabelled_andTheTimelineKeepsToTheBusCeiling(self):
        # a recording through the recorder of a flash in instant mode
        bed = self.path('bed')
        shutil.copytree(os.path.dirname(PROGRAM), bed)
        halven, recorder, real = (('Halven.dll', 'HalvenRecorder.dll', 'Halven.real.dll') if windows() else
                                  ('libhalven.so', 'libhalven-recorder.so', 'libhalven.real.so'))
        os.replace(os.path.join(bed, halven), os.path.join(bed, real))
        shutil.copy(os.path.join(bed, recorder), os.path.join(bed, halven))
        file, _ = self.image('big.s19', [(0x00100000, pattern(200 * 1024, 6))])
        program = os.path.join(bed, os.path.basename(PROGRAM))
        code, out, err = run(['flash'] + CAN + ['--method', 'converted', file], program=program,
                             env={'HALVEN_RECORDER_OUT': self.path('recording.jsonl')})
        self.assertEqual(code, 0, out + err)
        self.assertIn('(simulated-instant: no bus time, not a bus throughput', out)
        code, out, err = run(['trace', '--timeline', self.path('t.svg'), self.path('recording.jsonl')])
        self.assertEqual(code, 0, out + err)
        with open(self.path('t.svg')) as f:
            svg = f.read()
        peak = float(re.search(r'peak ([0-9.]+) kB/s', svg).group(1))
        self.assertLessEqual(peak, 62.5)
        self.assertIn('no bus time, drawn at that ceiling', svg)

    def test_flippedDataByte_isFoundByTheEcusChecks_notCalledVerified(self):
        if FLIPPING_CONVERTER is None:
            self.skipTest('the flipping converter fixture is built for POSIX only')
        folder = os.path.dirname(PROGRAM)
        bed = self.path('bed')
        shutil.copytree(folder, bed)
        os.replace(os.path.join(bed, 'libfrelmat.so'), os.path.join(bed, 'real-frelmat.so'))
        shutil.copy(FLIPPING_CONVERTER, os.path.join(bed, 'libfrelmat.so'))
        program = os.path.join(bed, os.path.basename(PROGRAM))
        env = {'FLIPPING_CONVERTER_TARGET': os.path.join(bed, 'real-frelmat.so'),
               'HALVEN_SIM_MEMORY_OUT': self.path('memory.s19')}
        file, segments = self.image()
        pre = ['--pre', 'session programming; unlock 1 xor 5A5AA5A5']
        first = '0x%08X-0x%08X' % (segments[0][0], segments[0][0] + len(segments[0][1]) - 1)
        cases = (([], 0, None),
                 (['--verify-routine', '0202'], 3, "the ECU's check routine 0202 refused CRC-32 %08X over %s"
                  % (zlib.crc32(segments[0][1]), first)),
                 (['--verify', 'readback'], 1, 'differs from the file at 0x00010000'),
                 (['--verify-routine', 'FF01', '--verify', 'readback'], 3, 'check routine FF01 refused'))
        for extra, status, message in cases:
            with self.subTest(extra=extra):
                code, out, err = run(['flash'] + CAN + pre + extra + [file], env=env, program=program)
                self.assertEqual(code, status, out + err)
                self.assertNotRegex(out, r'(?m)^verified')
                self.assertIn('not verified: the ECU answered every segment', out)
                if message:
                    self.assertIn(message, err)
                # the fixture did flip a byte in the ECU's memory
                p = subprocess.run(['srec_cmp', self.path('memory.s19'), file], capture_output=True, text=True)
                self.assertNotEqual(p.returncode, 0)
        # without the fixture both checks pass and say what they checked
        code, out, err = self.flash(CAN, pre + ['--verify-routine', '0202', '--verify', 'readback'], file)
        self.assertEqual(code, 0, out + err)
        readback = next(r for r in records(out) if r.get('event') == 'readback')
        self.assertEqual((readback['verified'], readback['bytes']), (True, 6800))
        self.assertMemoryEqualsFile(file)

    def test_ctrlC_duringAFlash_evenTwice_waitsForTheTransferAndExits130WithTheLibraryUnlocked(self):
        file, _ = self.image('big.s19', [(0x00100000, pattern(160 * 1024, 4))])
        command = ([EMULATOR] if windows() else []) + [
            PROGRAM, '--json', 'flash'] + CAN + ['--pre', 'session programming; unlock 1 xor 5A5AA5A5',
                                                 '--post', 'reset hard', file]
        env = dict(os.environ, HALVEN_SIM_REALTIME='1', HALVEN_SIM_TRACE=self.path('trace.jsonl'))
        p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        lines = []
        deadline = time.monotonic() + 120
        for line in p.stdout:
            lines.append(line)
            record = json.loads(line)
            if record.get('event') == 'progress' and record['percent'] >= 10:
                p.send_signal(signal.SIGINT)
                # a second Ctrl-C does not break the first one's promise
                time.sleep(0.3)
                p.send_signal(signal.SIGINT)
                break
            self.assertLess(time.monotonic(), deadline)
        rest, err = p.communicate(timeout=120)
        out = ''.join(lines) + rest
        self.assertEqual(p.returncode, 130, out[-3000:] + err)
        recs = records(out)
        interrupted = next(r for r in recs if r.get('event') == 'interrupted')
        self.assertGreaterEqual(interrupted['stoppedAt'], 10)
        self.assertEqual(interrupted['transferEnded'], 'done')
        self.assertTrue([r for r in recs if r.get('event') == 'interrupt-again'], out[-3000:])
        # the library was free again: the session closed; the post step was not sent
        close = next(r for r in recs if r.get('step') == 'close')
        self.assertTrue(close['ok'])
        self.assertNotIn('1101', [e['payload'] for e in self.posts(self.trace())])


class Readme(CliTest):
    """The examples of the README's section on the command-line host, as they stand."""

    def section(self):
        with open(os.path.join(SOURCE, '..', '..', '..', 'README.md')) as f:
            text = f.read()
        start = text.index('## The command-line host')
        return text[start:text.index('\n## ', start + 1)]

    def test_commandExamples_runAsWritten(self):
        block = re.search(r'```sh\n(.*?)```', self.section(), re.S).group(1).replace('\\\n', ' ')
        file, _ = Flash.image(self)
        # The trace example reads a trace of the simulated interface's calls.
        recording = self.path('recording.jsonl')
        code, out, err = run(['info'], env={'HALVEN_SIM_TRACE': recording})
        self.assertEqual(code, 0, out + err)
        commands = [shlex.split(line, comments=True) for line in block.splitlines() if line.startswith('dornak ')]
        self.assertGreaterEqual(len(commands), 6)
        root = os.path.join(SOURCE, '..', '..', '..')
        for words in commands:
            args = [file if w == 'image.s19' else recording if w == 'recording.jsonl'
                    else os.path.join(root, w) if w.startswith('tools/') else w for w in words[1:]]
            with self.subTest(command=' '.join(words)):
                code, out, err = run(args)
                self.assertEqual(code, 0, out[-2000:] + err)

    def test_scriptExample_runsAsWritten(self):
        script = re.search(r'```\n(line .*?)```', self.section(), re.S).group(1)
        code, out, err = run(['run', '-'], stdin=script)
        self.assertEqual(code, 0, out + err)
        self.assertIn('DID 0100 = CA FE', out)

    def test_resultCodeTable_followsTheHeadersList(self):
        root = os.path.join(SOURCE, '..', '..', '..')
        with open(os.path.join(root, 'include', 'dornak.h')) as f:
            listed = [(int(code), text) for code, text in
                      re.findall(r'X\(\w+, \w+, (-\d+), "([^"]*)"\)', f.read())]
        with open(os.path.join(root, 'README.md')) as f:
            text = f.read()
        start = text.index('## Result codes')
        table = re.findall(r'^\| (-\d+) \| (.*) \|$', text[start:text.index('\n## ', start + 1)], re.M)
        self.assertEqual([code for code, _ in listed], list(range(-1, -16, -1)))
        self.assertEqual([int(code) for code, _ in table], [code for code, _ in listed])
        for (code, meaning), (_, row) in zip(listed, table):
            with self.subTest(code=code):
                self.assertTrue(row.startswith(meaning), row)


class Output(CliTest):
    def test_jsonLines_everyRecordParses_prettyIsOneDocument(self):
        for args in (['info'], ['lines'], ['send'] + KLINE + ['21', '01'], ['demo']):
            with self.subTest(args=args):
                code, out, err = run(['--json'] + args)
                self.assertEqual(code, 0, out + err)
                recs = records(out)
                self.assertEqual(recs[-1]['exit'], 0)
        code, out, err = run(['--json-pretty', 'send'] + KLINE + ['21', '01'])
        self.assertEqual(code, 0, out + err)
        document = json.loads(out)
        answer = next(r for r in document['records'] if r.get('step') == 'send')
        self.assertEqual((document['ok'], document['exit'], answer['answer']), (True, 0, '61 01 0A 1B 2C 3D 4E 5F'))

    def test_usageErrors_exit2(self):
        for args, message in ((['bogus'], 'unknown subcommand "bogus"'),
                              (['send'] + CAN + ['--param', '5=02', '22', 'F190'], 'takes no line parameter 5'),
                              (['send', '--line', '5', '--protocol', '3', '--address', 'E007E807', '3E00'],
                               'unknown line number 5'),
                              (['flash'] + CAN[:4] + ['--address', 'E007E807', '--method', 'block', WORKED_EXAMPLE],
                               'cannot flash by the block method')):
            with self.subTest(args=args):
                code, out, err = run(['--json'] + args)
                self.assertEqual(code, 2, out + err)
                recs = records(out)
                self.assertIn(message, recs[0]['error'])

    def test_inputThatIsNotAScriptOrATrace_isRefusedSayingWhy(self):
        with open(self.path('huge.dornak'), 'wb') as f:
            f.truncate(2 << 30)  # sparse: read whole, it once took gigabytes
        for args, message in ((['send'] + CAN + ['--timeout', '0', '3E00'], '--timeout: Value 0 not in range 1 to 600000'),
                              (['send'] + CAN + ['--timeout', '-1', '3E00'], 'not in range 1 to 600000'),
                              (['run', self.dir], 'is a directory, not a file'),
                              (['trace', self.dir], 'is a directory, not a file'),
                              (['trace', self.path('none.jsonl')], 'does not exist'),
                              (['run', self.path('huge.dornak')], 'is larger than 1 MiB')):
            with self.subTest(args=args):
                code, out, err = run(args, timeout=30)
                self.assertEqual(code, 2, out + err)
                self.assertIn(message, err)
        # a message quotes the first 200 characters of what was typed
        code, out, err = run(['run', '-'], stdin='x' * 100000 + '\n')
        self.assertEqual(code, 2, out + err)
        self.assertIn('"' + 'x' * 200 + '..." (100000 characters)', err)
        self.assertLess(len(err), 400)

    def test_captures_areWrittenWhereAskedWithTheTsharkLineThatDecodesThem(self):
        for link, field in ((CAN, 'iso15765.can.ids:0x7E0,0x7E8'),
                            (GATEWAY, 'iso15765.can.extended_ids:0x18DA10F1,0x18DAF110')):
            with self.subTest(link=link):
                pcap, log = self.path('bus.pcap'), self.path('bus.log')
                code, out, err = run(['--json', 'read-did'] + link + ['--pcap', pcap, '--candump', log, 'F190'])
                self.assertEqual(code, 0, out + err)
                captures = [r for r in records(out) if r.get('event') == 'capture']
                self.assertEqual([r['ok'] for r in captures], [True, True])
                self.assertIn(field, captures[0]['tshark'])
                with open(log) as f:
                    self.assertIn('#0322F190', f.read())
                if shutil.which('tshark') and not windows():  # the path is the Wine side's
                    p = subprocess.run(shlex.split(captures[0]['tshark']), capture_output=True, text=True)
                    self.assertIn('Reply     Read Data By Identifier', p.stdout, p.stderr)

    def test_messagesNameTheRealCause(self):
        code, out, err = run(['info'])
        self.assertEqual(code, 0, out + err)
        self.assertLess(out.index('supply voltage'), out.index('session closed'))
        self.assertIn('interface        the simulated interface', out)
        # one name table: KWP2000's name on a K-line, as dornak trace gives it
        code, out, err = run(['session'] + KLINE + ['programming'])
        self.assertIn('positive response to StartDiagnosticSession (0x10)', out)
        with open(self.path('bad.json'), 'w') as f:
            f.write('{"ecus": [{"name": "x", "type": "bogus"}]}')
        code, out, err = run(['info'], env={'HALVEN_SIM_PROFILE': self.path('bad.json')})
        self.assertEqual(code, 1, out + err)
        self.assertIn('cause: the simulated interface refused its profile (HALVEN_SIM_PROFILE): %s'
                      % self.path('bad.json'), err)
        bed = self.path('bed')
        shutil.copytree(os.path.dirname(PROGRAM), bed)
        os.remove(os.path.join(bed, 'P_Delta.pro'))
        code, out, err = run(['read-did'] + CAN + ['F190'], program=os.path.join(bed, os.path.basename(PROGRAM)))
        self.assertEqual(code, 1, out + err)
        self.assertRegex(err, r'dornak read-did: cannot read .*P_Delta.pro.*; so _writeAndRead 22 F1 90 returned -2')
        code, out, err = run(['send', '--line', '7', '--protocol', '3', '--tx', '7E0', '--rx', '7E8', '3E00'])
        self.assertIn('line 7 is a K-line and cannot carry protocol type 3', err)
        code, out, err = run(['protocols'])
        self.assertIn('the interface is told protocol code C6 (type 10: C7)', out)
        # a replay that differs: a failed command, not an ECU that asked for more time
        halven, recorder, real = (('Halven.dll', 'HalvenRecorder.dll', 'Halven.real.dll') if windows() else
                                  ('libhalven.so', 'libhalven-recorder.so', 'libhalven.real.so'))
        os.replace(os.path.join(bed, halven), os.path.join(bed, real))
        shutil.copy(os.path.join(bed, recorder), os.path.join(bed, halven))
        shutil.copy(os.path.join(os.path.dirname(PROGRAM), 'P_Delta.pro'), bed)
        code, out, err = run(['read-did'] + CAN + ['F190'], program=os.path.join(bed, os.path.basename(PROGRAM)),
                             env={'HALVEN_RECORDER_OUT': self.path('recording.jsonl')})
        self.assertEqual(code, 0, out + err)
        code, out, err = run(['read-did'] + CAN + ['F191'], env={'HALVEN_SIM_REPLAY': self.path('recording.jsonl')})
        self.assertEqual(code, 1, out + err)
        self.assertIn('the interface reported the command failed (-1 in the cause)', err)
        self.assertNotIn('response-pending', err)

    def test_paramBeforeTheRequest_doesNotSwallowIt(self):
        code, out, err = run(['--json', 'send', '--line', '17', '--protocol', '3', '--param', '3=F401', '--tx', '7E0',
                              '--rx', '7E8', '22', 'F1', '90'])
        self.assertEqual(code, 0, out + err)
        recs = records(out)
        self.assertEqual(next(r for r in recs if r.get('step') == 'param')['value'], 'F4 01')
        self.assertEqual(next(r for r in recs if r.get('step') == 'send')['request'], '22 F1 90')

    def test_longRequests_areNotEchoedWhole(self):
        request = '31' * 300
        code, out, err = run(['send', '--line', '17', '--protocol', '3', '--tx', '7E1', '--rx', '7E9', request])
        self.assertEqual(code, 1, out + err)
        self.assertIn('(300 bytes)', err)
        self.assertNotIn(' '.join(['31'] * 40), err + out)

    def test_verbose_showsEveryDebugLineAsItComes(self):
        code, out, err = run(['-v', 'broadcast'] + CAN + ['--timeout', '100', '3E', '80'])
        self.assertEqual(code, 0, out + err)
        self.assertIn('debug: DORNAK - Min Timeout for broadcast is set to 250 msec', err)
        code, out, err = run(['broadcast'] + CAN + ['--timeout', '100', '3E', '80'])
        self.assertNotIn('DORNAK', err + out)
        code, out, err = run(['--json', '-v', 'broadcast'] + CAN + ['--timeout', '100', '3E', '80'])
        debug = [r for r in records(out) if r.get('event') == 'debug']
        self.assertTrue(debug[0]['text'].startswith('DORNAK - Min Timeout for broadcast'))

    def test_filesMissingBesideTheLibrary_areNamedBeforeItIsLoaded(self):
        folder = os.path.dirname(PROGRAM)
        copy = self.path('bed')
        shutil.copytree(folder, copy)
        program = os.path.join(copy, os.path.basename(PROGRAM))
        frelmat = 'Frelmat.dll' if windows() else 'libfrelmat.so'
        library = 'Dornak.dll' if windows() else 'libdornak.so'
        os.remove(os.path.join(copy, frelmat))
        os.remove(os.path.join(copy, 'P_Pine.pro'))
        code, out, err = run(['info'], program=program)
        self.assertEqual(code, 0, out + err)
        self.assertIn('missing beside the library in', err)
        self.assertIn('%s, P_Pine.pro' % frelmat, err)
        os.remove(os.path.join(copy, library))
        code, out, err = run(['--json', 'info'], program=program)
        self.assertEqual(code, 1, out + err)
        self.assertEqual(records(out)[0]['missing'], [library, frelmat, 'P_Pine.pro'])


def main():
    global PROGRAM, EMULATOR, FLIPPING_CONVERTER
    parser = argparse.ArgumentParser()
    parser.add_argument('--program', required=True)
    parser.add_argument('--emulator')
    parser.add_argument('--flipping-converter')
    args, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(args.program)
    EMULATOR = args.emulator or None
    FLIPPING_CONVERTER = args.flipping_converter or None
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
