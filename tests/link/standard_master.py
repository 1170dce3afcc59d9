#!/usr/bin/env python3
"""A standard MS/TP master station on a pseudo-terminal, and the wire it sits on.

The program opens a pty, publishes its slave side (printed as the first line of
standard output, and as a symlink when --link is given), and plays two parts:

* the wire: a half-duplex line at 38400 baud, 8N1, where an octet takes
  10 bit times (260.4 us). Octets the other side writes are put on the wire at
  their arrival, one after the other (octet k ends at max(arrival, end of
  octet k-1) + 260.4 us), and this station hears each at its end. Frames of
  this station are handed to the pty octet by octet as each octet's stop bit
  ends, so the other side hears them no sooner than a line would deliver them.
  Two stations on the wire at once is a collision: counted, and the octets the
  other side sent into it reach this station as receive errors;
* a master station that follows the master node and receive state machines of
  the MS/TP standard with the standard's own timing: Tno_token 500 ms, Tslot
  10 ms, Treply_timeout 255 ms, Treply_delay 250 ms, Tusage_timeout (option),
  Npoll 50, Nretry_token 1, Nmin_octets 4, Tturnaround 40 bit times, header
  CRC-8 and data CRC-16, frames for other stations skipped whole.

Control lines on standard input:
  die         the station goes silent and forgets the token (the wire stays)
  return      the station starts again from its initial state
  lose-token  the next token addressed to this station is taken, used for
              one data frame (so its sender takes it as passed) and then
              kept: nothing more is sent, the token is lost and has to be
              generated again
  reply-delay D  answers requests D ms after their end from now on
              (negative: never, measuring how long the requester waits)
  mark        starts a new window for the largest token gap (gap_since_mark)
  stats       prints the counters as one JSON line
  quit        prints the counters and ends (so does the end of input)

The wire model is only as punctual as this program. When it wakes more than
2 ms late (the machine stopped it), the times it gives the other side's octets
and its own are doubtful for a while: the counters ending in _on_time leave
out collisions, lost tokens, token generations and this station's own lost or
disturbed replies that followed such a stall,
and replies_disturbed counts the replies during whose wait it stalled.
"""

import argparse
import collections
import json
import os
import select
import signal
import sys
import termios
import time
import tty

BAUD = 38400
OCTET_S = 10.0 / BAUD
T_TURNAROUND = 40.0 / BAUD
T_NO_TOKEN = 0.500
T_SLOT = 0.010
T_REPLY_TIMEOUT = 0.255
T_REPLY_DELAY = 0.250
N_POLL = 50
N_RETRY_TOKEN = 1
N_MIN_OCTETS = 4
INPUT_BUFFER_SIZE = 501
# A wake-up later than this makes the wire model's times doubtful. (On the
# virtual machines this runs on, wake-ups are either well under 1 ms late or
# the whole machine has stalled for tens of milliseconds.)
LATE_S = 0.002
# How long the consequences of such a stall can take to show as a lost token
# besides the silence itself: a long request, the reply's wait and the reply.
STALL_REACH_S = 1.0
# The same for a collision: a request stamped late, and the reply to it sent
# late by as much.
COLLISION_REACH_S = 0.5

TOKEN = 0
POLL_FOR_MASTER = 1
REPLY_TO_POLL_FOR_MASTER = 2
TEST_REQUEST = 3
TEST_RESPONSE = 4
DATA_EXPECTING_REPLY = 5
DATA_NOT_EXPECTING_REPLY = 6
REPLY_POSTPONED = 7

# Receive states.
R_IDLE, R_PREAMBLE, R_HEADER, R_DATA, R_SKIP_DATA = range(5)

# Master node states.
INITIALIZE = "INITIALIZE"
IDLE = "IDLE"
USE_TOKEN = "USE_TOKEN"
WAIT_FOR_REPLY = "WAIT_FOR_REPLY"
DONE_WITH_TOKEN = "DONE_WITH_TOKEN"
PASS_TOKEN = "PASS_TOKEN"
NO_TOKEN = "NO_TOKEN"
POLL_FOR_MASTER_STATE = "POLL_FOR_MASTER"
ANSWER_DATA_REQUEST = "ANSWER_DATA_REQUEST"

# A request of this station starts with this octet; the other side echoes it.
PEER_REQUEST_MARK = 0x50
# The one data octet a station sends before it loses the token.
LOST_TOKEN_MARK = 0x4C


def crc8_update(register, octet):
    """Header CRC: x^8 + x^7 + 1, least significant bit first."""
    register ^= octet
    for _ in range(8):
        register = (register >> 1) ^ 0x81 if register & 1 else register >> 1
    return register


def crc16_update(register, octet):
    """Data CRC: CRC-CCITT x^16 + x^12 + x^5 + 1, least significant bit first."""
    register ^= octet
    for _ in range(8):
        register = (register >> 1) ^ 0x8408 if register & 1 else register >> 1
    return register


def encode_frame(frame_type, destination, source, data=b""):
    header = [frame_type, destination, source, len(data) >> 8, len(data) & 0xFF]
    register = 0xFF
    for octet in header:
        register = crc8_update(register, octet)
    out = bytearray([0x55, 0xFF] + header + [(~register) & 0xFF])
    if data:
        register = 0xFFFF
        for octet in data:
            register = crc16_update(register, octet)
        register = (~register) & 0xFFFF
        out += data
        out += bytes([register & 0xFF, register >> 8])
    return bytes(out)


class Station:
    def __init__(self, args, fd, clock_start):
        self.fd = fd
        self.t0 = clock_start
        self.ts = args.station
        self.nmax_master = args.max_master
        self.nmax_info_frames = args.max_info_frames
        self.t_usage_timeout = args.usage_timeout_ms / 1000.0
        self.t_frame_abort = args.frame_abort_ms / 1000.0
        self.reply_delay = None if args.reply_delay_ms < 0 else args.reply_delay_ms / 1000.0
        self.request_every = args.request_every
        self.request_length = max(1, min(INPUT_BUFFER_SIZE, args.request_length))
        self.trace = open(args.trace, "w", buffering=1) if args.trace else None
        if self.trace:
            self.trace.write("times from %.4f on the monotonic clock\n" % clock_start)

        # The wire.
        self.rx_queue = collections.deque()  # (end time, octet, error) of the other side's octets
        self.rx_last_end = 0.0               # end of the last octet the other side put on the wire
        self.tx_queue = collections.deque()  # (end time, octet) of this station's octets
        self.reply_pending = None            # start of the request whose reply is being sent
        self.own_frames = collections.deque(maxlen=4)  # [start, end, collided, description]
        self.silence_ref = clock_start       # end of the last octet on the wire, either side

        self.alive = True
        self.lose_token_armed = False
        self.stats = {
            "tokens_from": collections.Counter(),
            "tokens_passed": collections.Counter(),
            "token_retries": 0,
            "tokens_swallowed": 0,
            "polls": 0,
            "poll_replies_sent": 0,
            "regenerations": 0,
            "regenerations_on_time": 0,
            "regenerations_seen": collections.Counter(),
            "lost_token": 0,
            "lost_token_on_time": 0,
            "bad_crc": 0,
            "frame_aborts": 0,
            "receive_errors": 0,
            "stray_octets": 0,
            "frames_seen": 0,
            "requests_received": 0,
            "replies_sent": 0,
            "replies_disturbed": 0,
            "postponed_sent": 0,
            "requests_sent": 0,
            "replies_received": 0,
            "replies_wrong": 0,
            "lost_replies": 0,
            "lost_replies_on_time": 0,
            "unexpected_in_wait": 0,
            "unexpected_in_wait_on_time": 0,
            "collisions": 0,
            "collisions_on_time": 0,
            "late_wakeups": 0,
        }
        self.late_wakes = collections.deque(maxlen=256)  # (time, lateness) of wake-ups later than LATE_S
        self.late_max = 0.0
        self.collision_log = []
        self.regeneration_log = []
        self.requester_waits = []        # ms from the end of an unanswered request to the requester's next frame
        self.token_gap_max = 0.0
        self.gap_since_mark = 0.0
        self.last_token_time = None
        self.octet_gap_max = 0.0         # largest gap between two octets of one received frame

        self.initialize(clock_start)

    # ---- time ----
    def silence(self, t):
        return max(0.0, t - self.silence_ref)

    def rel(self, t):
        return round(t - self.t0, 4)

    # ---- the wire ----
    def wire_input(self, now, data):
        """Octets written by the other side, arrived at `now`."""
        for octet in data:
            start = max(now, self.rx_last_end)
            end = start + OCTET_S
            self.rx_last_end = end
            error = False
            for frame in self.own_frames:
                if start < frame[1] and end > frame[0]:
                    error = True
                    if not frame[2]:
                        frame[2] = True
                        self.note_collision(start, "octet from the other side during " + frame[3])
            self.rx_queue.append((end, octet, error))

    def log(self, t, text):
        if self.trace:
            self.trace.write("%10.4f %s\n" % (t - self.t0, text))

    def note_collision(self, t, what):
        self.stats["collisions"] += 1
        # The wire model is only as good as this program's own timing: a
        # collision soon after it woke late may be its own doing.
        late = self.late_since(t - COLLISION_REACH_S)
        if late < LATE_S:
            self.stats["collisions_on_time"] += 1
        self.log(t, "COLLISION %s (this station late by up to %.1f ms just before)" % (what, late * 1000.0))
        if len(self.collision_log) < 20:
            self.collision_log.append({"t": self.rel(t), "what": what, "late_ms": round(late * 1000.0, 2)})

    def note_wake(self, expected, woke):
        late = woke - expected
        if late > LATE_S:
            self.stats["late_wakeups"] += 1
            self.late_wakes.append((woke, late))
            self.late_max = max(self.late_max, late)
            self.log(woke, "woke %.1f ms late" % (late * 1000.0))

    def note_loss_end(self, t):
        if self.loss_time is not None and self.loss_late is None:
            self.loss_late = self.late_since(self.loss_time - T_NO_TOKEN - STALL_REACH_S)

    def late_since(self, t):
        return max((late for woke, late in self.late_wakes if woke >= t), default=0.0)

    def send_frame(self, now, frame_type, destination, data=b""):
        octets = encode_frame(frame_type, destination, self.ts, data)
        start = max(now, self.silence_ref + T_TURNAROUND)
        description = "frame type %d to %d" % (frame_type, destination)
        collided = False
        if self.rx_last_end > start:
            collided = True
            self.note_collision(start, description + " while the other side was on the wire")
        for k, octet in enumerate(octets):
            self.tx_queue.append((start + (k + 1) * OCTET_S, octet))
        end = start + len(octets) * OCTET_S
        self.own_frames.append([start, end, collided, description])
        self.note_loss_end(start)
        self.log(start, "sent %s (%d octets, ends %.4f) in %s" % (description, len(octets), end - self.t0, self.mstate))
        self.silence_ref = end
        if frame_type == TOKEN:
            self.stats["tokens_passed"][destination] += 1
            self.token_seen(end)
        elif frame_type == POLL_FOR_MASTER:
            self.stats["polls"] += 1

    def flush_output(self, now):
        out = bytearray()
        if self.tx_queue and self.tx_queue[0][0] <= now:
            # Octets handed over later than their time are a stall of this
            # program, not of the line.
            self.note_wake(self.tx_queue[0][0], now)
        while self.tx_queue and self.tx_queue[0][0] <= now:
            out.append(self.tx_queue.popleft()[1])
        if out:
            # The other side hears the line quiet from the last octet it got.
            self.silence_ref = max(self.silence_ref, now)
        if out and not self.tx_queue and self.reply_pending is not None:
            late = self.late_since(self.reply_pending)
            if late >= LATE_S:
                self.stats["replies_disturbed"] += 1
                self.log(now, "reply disturbed: this station stalled up to %.1f ms since the request" % (late * 1000.0))
            self.reply_pending = None
        if out:
            try:
                os.write(self.fd, bytes(out))
            except OSError:
                pass

    def deliver_input(self, now):
        while self.rx_queue and self.rx_queue[0][0] <= now:
            end, octet, error = self.rx_queue.popleft()
            if self.alive:
                self.receive_octet(end, octet, error)
                self.run_node(end)
            else:
                self.silence_ref = max(self.silence_ref, end)

    def token_seen(self, t):
        if self.last_token_time is not None:
            gap = t - self.last_token_time
            self.token_gap_max = max(self.token_gap_max, gap)
            self.gap_since_mark = max(self.gap_since_mark, gap)
        self.last_token_time = t

    # ---- receive state machine ----
    def receive_timeout(self, t):
        if self.rstate != R_IDLE and self.silence(t) > self.t_frame_abort:
            if self.rstate in (R_HEADER, R_DATA):
                self.received_invalid_frame = True
                self.stats["frame_aborts"] += 1
            self.rstate = R_IDLE

    def receive_octet(self, t, octet, error):
        self.receive_timeout(t - OCTET_S)
        start = t - OCTET_S
        if self.rstate != R_IDLE:
            gap = max(0.0, start - self.silence_ref)
            self.octet_gap_max = max(self.octet_gap_max, gap)
            self.frame_gaps += gap
        gap_before = start - self.silence_ref
        self.silence_ref = max(self.silence_ref, t)
        self.event_count += 1
        if error:
            self.stats["receive_errors"] += 1
            if self.rstate in (R_HEADER, R_DATA):
                self.received_invalid_frame = True
            self.rstate = R_IDLE
            return
        state = self.rstate
        if state == R_IDLE:
            if octet != 0x55:
                self.stats["stray_octets"] += 1
                self.log(t, "stray octet %02x" % octet)
            if octet == 0x55:
                self.frame_gap_before = gap_before
                self.frame_start = start
                self.frame_gaps = 0.0
                self.rstate = R_PREAMBLE
        elif state == R_PREAMBLE:
            if octet == 0xFF:
                self.index = 0
                self.header_crc = 0xFF
                self.rstate = R_HEADER
            elif octet != 0x55:
                self.rstate = R_IDLE
        elif state == R_HEADER:
            self.header_crc = crc8_update(self.header_crc, octet)
            if self.index == 0:
                self.frame_type = octet
            elif self.index == 1:
                self.destination = octet
            elif self.index == 2:
                self.source = octet
            elif self.index == 3:
                self.data_length = octet << 8
            elif self.index == 4:
                self.data_length |= octet
            if self.index < 5:
                self.index += 1
                return
            self.header_complete(t)
        elif state == R_DATA:
            self.data_crc = crc16_update(self.data_crc, octet)
            if self.index < self.data_length:
                self.input_buffer.append(octet)
            self.index += 1
            if self.index == self.data_length + 2:
                self.rstate = R_IDLE
                if self.data_crc == 0xF0B8:
                    self.received_valid_frame = True
                    self.stats["frames_seen"] += 1
                else:
                    self.received_invalid_frame = True
                    self.stats["bad_crc"] += 1
        elif state == R_SKIP_DATA:
            self.index += 1
            if self.index == self.data_length + 2:
                self.rstate = R_IDLE

    def header_complete(self, t):
        if self.header_crc != 0x55:
            self.stats["bad_crc"] += 1
            self.received_invalid_frame = True
            self.rstate = R_IDLE
            return
        self.monitor_header(t)
        for_us = self.destination in (self.ts, 255)
        if not for_us:
            if self.data_length == 0:
                self.stats["frames_seen"] += 1
                self.rstate = R_IDLE
            else:
                self.index = 0
                self.rstate = R_SKIP_DATA
            return
        if self.data_length > INPUT_BUFFER_SIZE:
            self.received_invalid_frame = True
            self.rstate = R_IDLE
            return
        if self.data_length == 0:
            self.received_valid_frame = True
            self.stats["frames_seen"] += 1
            self.rstate = R_IDLE
            return
        self.index = 0
        self.data_crc = 0xFFFF
        self.input_buffer = bytearray()
        self.rstate = R_DATA

    def monitor_header(self, t):
        """Every correct header on the wire, whoever it is for."""
        self.log(self.frame_start, "heard frame type %d to %d from %d, %d octets of data, after %.2f ms of silence (%s)"
                 % (self.frame_type, self.destination, self.source, self.data_length,
                    self.frame_gap_before * 1000.0, self.mstate))
        self.note_loss_end(t)
        if self.frame_type == TOKEN:
            self.token_seen(t)
        if self.awaiting_requester is not None and self.source == self.awaiting_requester[0]:
            self.requester_waits.append(((self.frame_start - self.awaiting_requester[1]) * 1000.0,
                                         self.awaiting_requester[2] * 1000.0,
                                         self.late_since(self.awaiting_requester[3] - 0.005) * 1000.0))
            self.awaiting_requester = None
        if (self.frame_type == POLL_FOR_MASTER and self.source != self.ts
                and self.frame_gap_before >= T_NO_TOKEN):
            self.stats["regenerations_seen"][self.source] += 1
            if len(self.regeneration_log) < 50:
                self.regeneration_log.append({"t": self.rel(self.frame_start), "by": self.source,
                                              "silence_ms": round(self.frame_gap_before * 1000.0, 2),
                                              "late_ms": round(self.late_since(t - 0.1) * 1000.0, 2)})

    # ---- master node state machine ----
    def next_station(self, station):
        return (station + 1) % (self.nmax_master + 1)

    def initialize(self, t):
        self.rstate = R_IDLE
        self.index = 0
        self.header_crc = 0xFF
        self.data_crc = 0xFFFF
        self.frame_type = 0
        self.destination = 0
        self.source = 0
        self.data_length = 0
        self.input_buffer = bytearray()
        self.frame_gap_before = 0.0
        self.frame_start = t
        self.frame_gaps = 0.0           # idle time on the wire inside the frame being received
        self.request_gaps = 0.0         # the same, of the last request received
        self.request_end = t            # when the last request received ended on the wire
        self.request_start = t          # and when it began
        self.request_sent = t           # when this station last sent a request
        self.loss_time = None           # when this station last took the token for lost
        self.loss_late = None           # how late it woke around that loss and the slots after it
        self.event_count = 0
        self.received_valid_frame = False
        self.received_invalid_frame = False
        self.ns = self.ts
        self.ps = self.ts
        self.token_count = N_POLL
        self.sole_master = False
        self.frame_count = 0
        self.retry_count = 0
        self.possessions = 0
        self.token_source = self.ts
        self.reply_at = 0.0
        self.reply_to = 0
        self.reply_data = b""
        self.request_data = b""
        self.awaiting_requester = None
        self.silence_ref = max(self.silence_ref, t)
        self.last_token_time = None
        self.mstate = IDLE

    def run_node(self, t):
        if not self.alive:
            return
        for _ in range(1000):
            before = self.mstate
            self.mstate = self.STEPS[self.mstate](self, t)
            if self.mstate == before and before not in (USE_TOKEN, DONE_WITH_TOKEN):
                break

    def step_idle(self, t):
        if self.received_valid_frame:
            self.received_valid_frame = False
            ft, da, sa = self.frame_type, self.destination, self.source
            if (da not in (self.ts, 255)) or ft > REPLY_POSTPONED or (
                    da == 255 and ft in (TOKEN, DATA_EXPECTING_REPLY, TEST_REQUEST)):
                return IDLE                                     # ReceivedUnwantedFrame
            if ft == TOKEN:                                     # ReceivedToken
                self.stats["tokens_from"][sa] += 1
                if self.lose_token_armed:
                    # One frame, so that the passer sees its token used and
                    # does not send it again; then silence: the token is lost.
                    self.lose_token_armed = False
                    self.stats["tokens_swallowed"] += 1
                    self.log(t, "token swallowed")
                    self.send_frame(t, DATA_NOT_EXPECTING_REPLY, sa, bytes([LOST_TOKEN_MARK]))
                    return IDLE
                self.frame_count = 0
                self.sole_master = False
                self.token_source = sa
                self.possessions += 1
                return USE_TOKEN
            if ft == POLL_FOR_MASTER:                           # ReceivedPFM
                self.send_frame(t, REPLY_TO_POLL_FOR_MASTER, sa)
                self.stats["poll_replies_sent"] += 1
                return IDLE
            if ft in (DATA_NOT_EXPECTING_REPLY, TEST_RESPONSE):  # ReceivedDataNoReply
                return IDLE
            if ft in (DATA_EXPECTING_REPLY, TEST_REQUEST):      # ReceivedDataNeedingReply
                self.stats["requests_received"] += 1
                self.request_gaps = self.frame_gaps
                self.request_end = t
                self.request_start = self.frame_start
                self.log(t, "request ended; the wire was idle %.2f ms inside it" % (self.frame_gaps * 1000.0))
                self.reply_to = sa
                self.reply_data = bytes(self.input_buffer)
                if self.reply_delay is None:
                    self.awaiting_requester = (sa, t, self.request_gaps, self.frame_start)
                    return IDLE
                self.reply_at = t + min(self.reply_delay, T_REPLY_DELAY)
                return ANSWER_DATA_REQUEST
            return IDLE
        if self.received_invalid_frame:
            self.received_invalid_frame = False
            return IDLE
        if self.silence(t) >= T_NO_TOKEN:                       # LostToken
            self.log(t, "lost token")
            self.loss_time = t
            self.loss_late = None
            # A token lost within a request's round after this program stalled
            # may be the stall's doing: a reply that came too late, a request
            # sent into it and taken by its sender for an unexpected frame.
            if self.late_since(t - T_NO_TOKEN - STALL_REACH_S) < LATE_S:
                self.stats["lost_token_on_time"] += 1
            self.event_count = 0
            self.stats["lost_token"] += 1
            return NO_TOKEN
        return IDLE

    def step_use_token(self, t):
        wants_request = (self.request_every > 0 and self.token_source != self.ts
                         and self.frame_count == 0 and self.possessions % self.request_every == 0)
        if not wants_request:                                   # NothingToSend
            self.frame_count = self.nmax_info_frames
            return DONE_WITH_TOKEN
        seq = (self.stats["requests_sent"] + 1) & 0xFF
        self.request_data = bytes([PEER_REQUEST_MARK, seq] +
                                  [(seq + i) & 0xFF for i in range(self.request_length - 2)])
        self.send_frame(t, DATA_EXPECTING_REPLY, self.token_source, self.request_data)
        self.request_sent = t
        self.stats["requests_sent"] += 1
        self.frame_count += 1
        return WAIT_FOR_REPLY                                   # SendAndWait

    def step_wait_for_reply(self, t):
        if self.received_valid_frame:
            self.received_valid_frame = False
            if self.destination == self.ts and self.frame_type in (TEST_RESPONSE,
                                                                   DATA_NOT_EXPECTING_REPLY):
                if bytes(self.input_buffer) == self.request_data:   # ReceivedReply
                    self.stats["replies_received"] += 1
                else:
                    self.stats["replies_wrong"] += 1
                return DONE_WITH_TOKEN
            if self.destination == self.ts and self.frame_type == REPLY_POSTPONED:
                return DONE_WITH_TOKEN                          # ReceivedPostpone
            self.stats["unexpected_in_wait"] += 1
            if self.late_since(self.request_sent - 0.1) < LATE_S:
                self.stats["unexpected_in_wait_on_time"] += 1
            return IDLE                                         # ReceivedUnexpectedFrame
        if self.received_invalid_frame:
            self.received_invalid_frame = False
            return DONE_WITH_TOKEN                              # InvalidFrame
        if self.silence(t) >= T_REPLY_TIMEOUT:                  # ReplyTimeout
            self.stats["lost_replies"] += 1
            if self.late_since(self.request_sent - 0.1) < LATE_S:
                self.stats["lost_replies_on_time"] += 1
            self.frame_count = self.nmax_info_frames
            return DONE_WITH_TOKEN
        return WAIT_FOR_REPLY

    def step_done_with_token(self, t):
        if self.frame_count < self.nmax_info_frames:            # SendAnotherFrame
            return USE_TOKEN
        if not self.sole_master and self.ns == self.ts:         # NextStationUnknown
            self.ps = self.next_station(self.ts)
            self.send_frame(t, POLL_FOR_MASTER, self.ps)
            self.retry_count = 0
            return POLL_FOR_MASTER_STATE
        if self.token_count < N_POLL - 1:
            if self.sole_master and self.ns != self.next_station(self.ts):   # SoleMaster
                self.frame_count = 0
                self.token_count += 1
                return USE_TOKEN
        if (self.token_count < N_POLL - 1 and not self.sole_master) or \
                self.ns == self.next_station(self.ts):          # SendToken
            self.token_count += 1
            self.send_frame(t, TOKEN, self.ns)
            self.retry_count = 0
            self.event_count = 0
            return PASS_TOKEN
        if self.next_station(self.ps) != self.ns:               # SendMaintenancePFM
            self.ps = self.next_station(self.ps)
            self.send_frame(t, POLL_FOR_MASTER, self.ps)
            self.retry_count = 0
            return POLL_FOR_MASTER_STATE
        if not self.sole_master:                                # ResetMaintenancePFM
            self.ps = self.ts
            self.send_frame(t, TOKEN, self.ns)
            self.retry_count = 0
            self.event_count = 0
            self.token_count = 1
            return PASS_TOKEN
        self.ps = self.next_station(self.ns)                    # SoleMasterRestartMaintenancePFM
        self.send_frame(t, POLL_FOR_MASTER, self.ps)
        self.ns = self.ts
        self.retry_count = 0
        self.token_count = 1
        return POLL_FOR_MASTER_STATE

    def step_pass_token(self, t):
        s = self.silence(t)
        if s < self.t_usage_timeout and self.event_count > N_MIN_OCTETS:   # SawTokenUser
            return IDLE
        if s >= self.t_usage_timeout and self.retry_count < N_RETRY_TOKEN:  # RetrySendToken
            self.retry_count += 1
            self.stats["token_retries"] += 1
            self.send_frame(t, TOKEN, self.ns)
            self.event_count = 0
            return PASS_TOKEN
        if s >= self.t_usage_timeout:                            # FindNewSuccessor
            self.ps = self.next_station(self.ns)
            self.send_frame(t, POLL_FOR_MASTER, self.ps)
            self.ns = self.ts
            self.retry_count = 0
            self.token_count = 0
            self.event_count = 0
            return POLL_FOR_MASTER_STATE
        return PASS_TOKEN

    def step_no_token(self, t):
        s = self.silence(t)
        slot = T_NO_TOKEN + T_SLOT * self.ts
        if s < slot and self.event_count > N_MIN_OCTETS:       # SawFrame
            return IDLE
        if slot <= s < slot + T_SLOT:                           # GenerateToken
            self.ps = self.next_station(self.ts)
            self.stats["regenerations"] += 1
            if self.loss_time is None or self.late_since(self.loss_time - T_NO_TOKEN - STALL_REACH_S) < LATE_S:
                self.stats["regenerations_on_time"] += 1
            if len(self.regeneration_log) < 50:
                self.regeneration_log.append({"t": self.rel(t), "by": self.ts,
                                              "silence_ms": round(s * 1000.0, 2),
                                              "late_ms": round(self.late_since(t - 0.1) * 1000.0, 2)})
            self.send_frame(t, POLL_FOR_MASTER, self.ps)
            self.ns = self.ts
            self.token_count = 0
            self.retry_count = 0
            self.event_count = 0
            return POLL_FOR_MASTER_STATE
        return NO_TOKEN

    def step_poll_for_master(self, t):
        if self.received_valid_frame:
            self.received_valid_frame = False
            if self.destination == self.ts and self.frame_type == REPLY_TO_POLL_FOR_MASTER:
                self.sole_master = False                        # ReceivedReplyToPFM
                self.ns = self.source
                self.event_count = 0
                self.send_frame(t, TOKEN, self.ns)
                self.ps = self.ts
                self.token_count = 0
                self.retry_count = 0
                return PASS_TOKEN
            return IDLE                                         # ReceivedUnexpectedFrame
        timed_out = self.silence(t) >= self.t_usage_timeout or self.received_invalid_frame
        if not timed_out:
            return POLL_FOR_MASTER_STATE
        self.received_invalid_frame = False
        if self.sole_master:                                    # SoleMaster
            self.frame_count = 0
            return USE_TOKEN
        if self.ns != self.ts:                                  # DoneWithPFM
            self.event_count = 0
            self.send_frame(t, TOKEN, self.ns)
            self.retry_count = 0
            return PASS_TOKEN
        if self.next_station(self.ps) != self.ts:               # SendNextPFM
            self.ps = self.next_station(self.ps)
            self.send_frame(t, POLL_FOR_MASTER, self.ps)
            self.retry_count = 0
            return POLL_FOR_MASTER_STATE
        self.sole_master = True                                 # DeclareSoleMaster
        self.frame_count = 0
        return USE_TOKEN

    def step_answer_data_request(self, t):
        if t < self.reply_at:
            return ANSWER_DATA_REQUEST
        if self.reply_delay is not None and self.reply_delay < T_REPLY_DELAY:
            self.send_frame(t, DATA_NOT_EXPECTING_REPLY, self.reply_to, self.reply_data)  # Reply
            self.stats["replies_sent"] += 1
            # From the request's first octet: a stall that made this station
            # stamp the request late makes its reply late as well.
            self.reply_pending = self.request_start - 0.001
        else:
            self.send_frame(t, REPLY_POSTPONED, self.reply_to)  # DeferredReply
            self.stats["postponed_sent"] += 1
        return IDLE

    STEPS = {
        IDLE: step_idle,
        USE_TOKEN: step_use_token,
        WAIT_FOR_REPLY: step_wait_for_reply,
        DONE_WITH_TOKEN: step_done_with_token,
        PASS_TOKEN: step_pass_token,
        NO_TOKEN: step_no_token,
        POLL_FOR_MASTER_STATE: step_poll_for_master,
        ANSWER_DATA_REQUEST: step_answer_data_request,
    }

    def next_deadline(self, now):
        """The earliest time at which a timer can change a state."""
        # Awake every millisecond, so that a stall of its own (the machine
        # stopped it) shows as a late wake-up whenever it happens: the stamps
        # this station puts on the other side's octets are only as good.
        deadlines = [now + 0.001]
        if self.rx_queue:
            deadlines.append(self.rx_queue[0][0])
        if self.tx_queue:
            deadlines.append(self.tx_queue[0][0])
        if self.alive:
            ref = self.silence_ref
            if self.rstate != R_IDLE:
                deadlines.append(ref + self.t_frame_abort)
            state = self.mstate
            if state == IDLE:
                deadlines.append(ref + T_NO_TOKEN)
            elif state == NO_TOKEN:
                deadlines.append(ref + T_NO_TOKEN + T_SLOT * self.ts)
            elif state in (PASS_TOKEN, POLL_FOR_MASTER_STATE):
                deadlines.append(ref + self.t_usage_timeout)
            elif state == WAIT_FOR_REPLY:
                deadlines.append(ref + T_REPLY_TIMEOUT)
            elif state == ANSWER_DATA_REQUEST:
                deadlines.append(self.reply_at)
        # A little past the deadline, so that the comparison it is for holds.
        return min(deadlines) + 0.00005

    # ---- control ----
    def die(self, now):
        self.alive = False
        self.lose_token_armed = False
        self.last_token_time = None

    def come_back(self, now):
        if self.alive:
            return
        self.alive = True
        self.initialize(now)

    def mark(self):
        self.gap_since_mark = 0.0

    def report(self, now):
        s = dict(self.stats)
        for key in ("tokens_from", "tokens_passed", "regenerations_seen"):
            s[key] = {str(k): v for k, v in sorted(self.stats[key].items())}
        s.update({
            "station": self.ts,
            "alive": self.alive,
            "state": self.mstate,
            "uptime_s": round(now - self.t0, 3),
            "token_gap_max_ms": round(self.token_gap_max * 1000.0, 2),
            "gap_since_mark_ms": round(self.gap_since_mark * 1000.0, 2),
            "octet_gap_max_ms": round(self.octet_gap_max * 1000.0, 3),
            "late_max_ms": round(self.late_max * 1000.0, 2),
            # the largest lateness of this station's wake-ups from the start of the
            # silence that ended in its last lost token to the first frame after it
            "last_loss_late_ms": round((self.loss_late or 0.0) * 1000.0, 2),
            # [wait, idle time inside the request, how late this station woke
            # meanwhile] per unanswered request
            "requester_wait_ms": [[round(w, 2), round(g, 2), round(l, 2)] for w, g, l in self.requester_waits[-20:]],
            "collision_log": self.collision_log,
            "regeneration_log": self.regeneration_log[-20:],
        })
        return json.dumps(s, sort_keys=True, separators=(",", ":"))


def raise_priority():
    """Times arrivals and replies at the link threads' priority where permitted."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except (AttributeError, OSError):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--station", type=int, default=2)
    parser.add_argument("--max-master", type=int, default=127)
    parser.add_argument("--max-info-frames", type=int, default=1)
    parser.add_argument("--reply-delay-ms", type=float, default=10.0,
                        help="answer a request this long after its end on the wire; "
                             "negative: never answer (the requester's wait is measured)")
    parser.add_argument("--usage-timeout-ms", type=float, default=30.0,
                        help="Tusage_timeout, 20 to 100 ms")
    parser.add_argument("--frame-abort-ms", type=float, default=100.0,
                        help="Tframe_abort, at most 100 ms")
    parser.add_argument("--request-every", type=int, default=0,
                        help="send a request to the token's sender every N possessions")
    parser.add_argument("--request-length", type=int, default=20)
    parser.add_argument("--trace", help="write every frame on the wire to this file")
    parser.add_argument("--link", help="also publish the pty as a symlink at this path")
    args = parser.parse_args()
    if not 0 <= args.station <= 127 or not args.station <= args.max_master <= 127:
        parser.error("station and max-master must be 0..127, station <= max-master")
    if not 20.0 <= args.usage_timeout_ms <= 100.0:
        parser.error("usage-timeout-ms must be 20..100")

    master, slave = os.openpty()
    tty.setraw(slave, termios.TCSANOW)
    os.set_blocking(master, False)
    path = os.ttyname(slave)
    if args.link:
        try:
            os.unlink(args.link)
        except FileNotFoundError:
            pass
        os.symlink(path, args.link)
    raise_priority()

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))

    station = Station(args, master, time.monotonic())
    print(path, flush=True)

    control = sys.stdin.fileno()
    os.set_blocking(control, False)
    pending = b""
    watched = [master, control]
    while not stopping:
        now = time.monotonic()
        station.deliver_input(now)
        if station.alive:
            station.receive_timeout(now)
            station.run_node(now)
        station.flush_output(now)
        before = time.monotonic()
        timeout = max(0.0002, station.next_deadline(now) - before)
        try:
            ready, _, _ = select.select(watched, [], [], timeout)
        except InterruptedError:
            continue
        now = time.monotonic()
        station.note_wake(before + timeout, now)
        if master in ready:
            try:
                data = os.read(master, 4096)
            except (BlockingIOError, InterruptedError):
                data = b""
            except OSError:
                data = b""
            if data:
                station.wire_input(now, data)
        if control in ready:
            try:
                chunk = os.read(control, 4096)
            except (BlockingIOError, InterruptedError):
                chunk = None
            if chunk == b"":
                break
            if chunk:
                pending += chunk
            done = False
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                command = line.decode(errors="replace").strip()
                if command == "die":
                    station.die(now)
                elif command == "return":
                    station.come_back(now)
                elif command == "lose-token":
                    station.lose_token_armed = True
                elif command.startswith("reply-delay "):
                    try:
                        delay = float(command.split()[1])
                        station.reply_delay = None if delay < 0 else delay / 1000.0
                    except (IndexError, ValueError):
                        print("standard_master: bad reply-delay %r" % command, file=sys.stderr)
                elif command == "mark":
                    station.mark()
                elif command == "stats":
                    print(station.report(now), flush=True)
                elif command == "quit":
                    done = True
                elif command:
                    print("standard_master: unknown command %r" % command, file=sys.stderr)
            if done:
                break
    print(station.report(time.monotonic()), flush=True)
    if args.link:
        try:
            os.unlink(args.link)
        except OSError:
            pass


if __name__ == "__main__":
    main()
