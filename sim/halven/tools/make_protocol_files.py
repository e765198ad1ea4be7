#!/usr/bin/env python3
"""Writes the interface configuration file and the sixteen protocol files into
data/ (layouts in data/README.md). Run from anywhere:
    python3 sim/halven/tools/make_protocol_files.py
The files are committed; this script documents how they were made and
rebuilds them after a layout change."""
import os
import struct

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'data')


def write(name, data):
    with open(os.path.join(DATA, name), 'wb') as f:
        f.write(data)


# ---------------------------------------------------------------- configuration
config = b'LODGE1K00 PC=-- OPT=0000000\n'
assert len(config) == 28
write('C_Lodge.68k', config)

# ---------------------------------------------------------------- K-line files


def kline_line(key, body, baud, comment=''):
    """key: 6 chars (0-5); body: columns 6-28 (23 chars); baud: 5 chars (29-33);
    comment: columns 34-43."""
    assert len(key) == 6 and len(body) <= 23 and len(baud) == 5
    line = key + body.ljust(23) + baud + comment.ljust(10)[:10]
    assert len(line) == 44, line
    return (line + '\n').encode('ascii')


def timing(key, value, kind, patch, text, baud):
    body = '%5d' % value + 'M' + kind + ' ' + patch + text.ljust(14)[:14]
    return kline_line(key, body, baud)


def kline_file(file_id, code, mode, init, with_address, t):
    baud = '%5d' % t['baud']
    out = kline_line('PROTO ', '%-8s %s %-4s %-4s' % (file_id, code, mode, init), '-    ', 'HALVEN KL')
    out += timing('Wtime5', t['w5'], 'm', 'N', 'idle before', baud)
    out += timing('Ptime1', t['p1'], 'M', 'F', 'ECU byte gap', baud)
    out += timing('Ptime2', t['p2'], 'M', 'N', 'answer wait', baud)
    out += timing('Ptime3', t['p3'], 'm', 'N', 'request gap', baud)
    out += timing('Ptime4', t['p4'], 'm', 'N', 'tester byte', baud)
    out += kline_line('SPEED ', 'line speed in baud', baud)
    if with_address:
        out += kline_line('ADDR  ', 'XX ECU address', '    5' if init == '5BD' else '-    ')
    out += kline_line('TESTER', 'F1 tester address', '-    ')
    out += kline_line('END   ', '', '-    ')
    return out


kwp = dict(w5=300, p1=20, p2=50, p3=55, p4=5, baud=10400)
kwp_5baud = dict(w5=300, p1=20, p2=250, p3=55, p4=5, baud=10400)
kline_files = [
    ('P_Amber.68K', 'AMBER', 'K1', 'KWP', 'FAST', True, kwp),
    ('P_Birch.68k', 'BIRCH', 'K1', 'KWP', '5BD', True, kwp_5baud),
    ('P_Cedar.68K', 'CEDAR', 'PS', 'RAW', '5BD', True, dict(kwp_5baud, p2=500)),
    ('P_Ember.68K', 'EMBER', 'K4', 'KWP', 'FAST', False, kwp),
    ('P_Fjord.68k', 'FJORD', 'K4', 'KWP', '5BD', True, kwp_5baud),
    ('P_Grove.68K', 'GROVE', 'O2', 'MULT', 'FAST', False, kwp),
    ('P_Heath.68k', 'HEATH', 'O2', 'MULT', '5BD', True, kwp_5baud),
    ('P_Inlet.68K', 'INLET', 'K5', 'KWP', 'FAST', False, kwp),
    ('P_Juniper.68k', 'JUNIPER', 'K5', 'KWP', '5BD', True, kwp_5baud),
]
for name, file_id, code, mode, init, with_address, t in kline_files:
    data = kline_file(file_id, code, mode, init, with_address, t)
    assert (b'XX' in data) == with_address
    write(name, data)

# ---------------------------------------------------------------- CAN files


def rec_v(file_id, code):
    return b'V' + file_id.encode() + code.encode()


def rec_ident(tag, subtype, value, extended):
    return tag + bytes([subtype]) + value.to_bytes(4 if extended else 2, 'big')


def rec_timing(subtype, value):
    return b'T' + bytes([subtype]) + struct.pack('<H', value)


def rec_option(subtype, value):
    return b'f' + bytes([subtype, value, 0])


def can_file(file_id, codes, application, request, response, functional, extended, timings, options):
    out = b'hcan'
    for code in codes:
        out += rec_v(file_id, code)
    out += b'A' + bytes([application])
    out += b'C' + (500000).to_bytes(4, 'big') + bytes([80])
    out += b'D' + b'\xAA'
    out += b'R' + bytes([0, 0, 0])
    out += rec_option(0, 1 if extended else 0)
    out += rec_ident(b'P', 2, request, extended)
    out += rec_ident(b'P', 1, response, extended)
    out += rec_ident(b'Q', 3, functional, extended)
    out += rec_timing(1, 0)
    for subtype in (2, 4, 5, 11):
        out += rec_timing(subtype, timings[subtype])
    for subtype in (1, 2, 3, 4, 5, 6):
        out += rec_option(subtype, options.get(subtype, 0))
    out += b'E'
    return out


std_timings = {2: 5000, 4: 1000, 5: 100, 11: 20}
can_files = [
    ('P_Delta.pro', 'D', ['C2'], 1, 0x7E0, 0x7E8, 0x7DF, False, std_timings, {5: 1}),
    ('P_Kestrel.pro', 'K', ['C4'], 1, 0x7E0, 0x7E8, 0x7DF, False, std_timings, {5: 1}),
    ('P_Larch.pro', 'L', ['C5'], 1, 0x7E0, 0x7E8, 0x7DF, False, std_timings, {5: 1}),
    ('P_Maple.pro', 'M', ['C6', 'C7'], 1, 0x18DA10F1, 0x18DAF110, 0x18DB33F1, True, std_timings, {5: 1}),
    ('P_Nettle.pro', 'N', ['C2'], 1, 0x7E0, 0x7E8, 0x7DF, False, std_timings, {5: 1}),
    ('P_Osprey.pro', 'O', ['C2'], 1, 0x7E0, 0x7E8, 0x7DF, False, std_timings, {5: 1}),
    ('P_Pine.pro', 'P', ['C2'], 2, 0x750, 0x758, 0x7DF, False, {**std_timings, 5: 500}, {}),
]
for name, *args in can_files:
    write(name, can_file(*args))
