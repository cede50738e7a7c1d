"""A scripted agent peer for the end-to-end tests.

It registers with a discovery node under its own Ed25519 identity, answers a
window's offer on the data channel "data", announces its key and reports
presence as an automated agent. By option it answers a claim: it sends a
challenge, checks the claim-response signature over the owner-claim text and
accepts or refuses. On a call it answers true, answers the window's
"voice-sdp" offer and reports what it hears of the window's microphone.
With --no-key-exchange its links never prove who is on them.

Each line on standard input is a command (a JSON object) for every open
link: {"send": message} puts the message on it as it is, {"rotation": hex}
a "key-rotated" notice of a new identity key `hex`, signed by its own.

Everything it does is printed on standard output as one JSON object a line
({"event": ...}), which the test reads.
"""
import argparse
import asyncio
import hashlib
import json
import secrets
import sys

import numpy as np
import websockets
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError
from aiortc.sdp import candidate_from_sdp
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

OWNER_CLAIM_PREFIX = "tarnwick-owner-claim:"
RAW = serialization.Encoding.Raw


def report(event, **fields):
    print(json.dumps({"event": event, **fields}), flush=True)


class Identity:
    def __init__(self, seed):
        self.signing = Ed25519PrivateKey.from_private_bytes(seed)
        self.peer_id = self.signing.public_key().public_bytes(RAW, serialization.PublicFormat.Raw).hex()
        # The X25519 key pair of an identity: its secret is the first half of
        # SHA-512 of the seed (the Ed25519 scalar).
        x_secret = X25519PrivateKey.from_private_bytes(hashlib.sha512(seed).digest()[:32])
        self.x25519_hex = x_secret.public_key().public_bytes(RAW, serialization.PublicFormat.Raw).hex()

    def sign(self, data):
        return self.signing.sign(data).hex()


def candidate_of(line, mid, index=None):
    text = line[len("candidate:"):] if line.startswith("candidate:") else line
    candidate = candidate_from_sdp(text)
    candidate.sdpMid = mid
    candidate.sdpMLineIndex = index
    return candidate


class Connection:
    """One window's link: its peer connection with the data channel, and the
    voice connection of a call."""

    def __init__(self, agent, peer):
        self.agent = agent
        self.peer = peer
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.channel = None
        self.pending = []
        self.voice = None
        self.voice_pending = []
        self.nonce = None
        self.pc.on("datachannel", self.on_channel)

    # ---- the data connection ---------------------------------------------------

    async def on_signal(self, payload):
        kind = payload.get("type")
        if kind == "offer":
            await self.pc.setRemoteDescription(RTCSessionDescription(payload["sdp"], "offer"))
            for c in self.pending:
                await self.pc.addIceCandidate(c)
            self.pending = []
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            await self.agent.send_node({"type": "signal", "targetPeerId": self.peer, "payload": {"type": "answer", "sdp": self.pc.localDescription.sdp}})
        elif kind == "ice-candidate" and payload.get("candidate"):
            candidate = candidate_of(payload["candidate"], payload.get("sdpMid"), payload.get("sdpMLineIndex"))
            if self.pc.remoteDescription is None:
                self.pending.append(candidate)
            else:
                await self.pc.addIceCandidate(candidate)

    def on_channel(self, channel):
        if channel.label != "data":
            return
        self.channel = channel
        channel.on("message", lambda text: asyncio.ensure_future(self.on_message(text)))
        report("link", peer=self.peer)
        ident = self.agent.identity
        if not self.agent.options.no_key_exchange:
            self.send({"type": "key-exchange", "x25519PublicKey": ident.x25519_hex, "signature": ident.sign(bytes.fromhex(ident.x25519_hex)), "appVersion": "agent", "v": 3})
        self.send({"type": "presence", "status": "online", "isBot": True, "nativeVoice": False, "v": 3})

    def send(self, message):
        if self.channel is not None and self.channel.readyState == "open":
            self.channel.send(json.dumps(message))

    async def on_message(self, text):
        try:
            message = json.loads(text)
        except ValueError:
            return
        kind = message.get("type")
        report("message", peer=self.peer, type=kind)
        if kind == "claim-request":
            self.on_claim_request()
        elif kind == "claim-response":
            self.on_claim_response(message)
        elif kind == "call-offer":
            self.send({"type": "call-answer", "accepted": True, "v": 3})
        elif kind == "call-end":
            await self.close_voice()
        elif kind == "voice-sdp" and message.get("sdpType") == "offer":
            await self.on_voice_offer(message["sdp"])
        elif kind == "voice-ice" and isinstance(message.get("candidate"), str):
            await self.on_voice_candidate(message)

    # ---- claims ----------------------------------------------------------------

    def on_claim_request(self):
        if self.agent.options.claim == "ignore":
            return
        self.nonce = secrets.token_hex(16)
        self.send({"type": "claim-challenge", "nonce": self.nonce, "v": 3})

    def on_claim_response(self, message):
        if self.nonce is None:
            return
        text = f"{OWNER_CLAIM_PREFIX}{self.agent.identity.peer_id}:{self.nonce}".encode()
        self.nonce = None
        try:
            Ed25519PublicKey.from_public_bytes(bytes.fromhex(self.peer)).verify(bytes.fromhex(str(message.get("signature"))), text)
            valid = True
        except (InvalidSignature, ValueError):
            valid = False
        options = self.agent.options
        if not valid:
            verdict = {"accepted": False, "reason": "bad signature"}
        elif options.claim == "refuse":
            verdict = {"accepted": False, "reason": options.reason}
        else:
            self.agent.owner = self.peer
            verdict = {"accepted": True, "ownerPeerId": self.peer}
        report("claim", peer=self.peer, valid=valid, **verdict)
        self.send({"type": "claim-result", **verdict, "v": 3})

    # ---- the voice connection of a call ------------------------------------------

    async def on_voice_offer(self, sdp):
        await self.close_voice()
        voice = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.voice = voice
        voice.on("track", lambda track: asyncio.ensure_future(listen(track, self.peer)) if track.kind == "audio" else None)
        await voice.setRemoteDescription(RTCSessionDescription(sdp, "offer"))
        for c in self.voice_pending:
            await voice.addIceCandidate(c)
        self.voice_pending = []
        await voice.setLocalDescription(await voice.createAnswer())
        self.send({"type": "voice-sdp", "sdp": voice.localDescription.sdp, "sdpType": "answer", "v": 1})
        report("voice", peer=self.peer)

    async def on_voice_candidate(self, message):
        mid = message.get("mid") if isinstance(message.get("mid"), str) else None
        candidate = candidate_of(message["candidate"], mid, None if mid is not None else 0)
        if self.voice is None or self.voice.remoteDescription is None:
            self.voice_pending.append(candidate)
        else:
            await self.voice.addIceCandidate(candidate)

    async def close_voice(self):
        if self.voice is not None:
            voice, self.voice = self.voice, None
            await voice.close()


async def listen(track, peer):
    """Reports, about once a second, the strongest frequency heard and the
    level of what arrives."""
    samples = []
    rate = 48000
    while True:
        try:
            frame = await track.recv()
        except MediaStreamError:
            return
        rate = frame.sample_rate
        data = frame.to_ndarray().reshape(-1)
        channels = len(frame.layout.channels)
        samples.append(data[::channels].astype(np.float64) / 32768.0)
        if sum(len(s) for s in samples) >= rate:
            block = np.concatenate(samples)
            samples = []
            spectrum = np.abs(np.fft.rfft(block * np.hanning(len(block))))
            peak = float(np.argmax(spectrum[1:]) + 1) * rate / len(block)
            rms = float(np.sqrt(np.mean(block * block)))
            report("heard", peer=peer, hz=round(peak, 1), rms=round(rms, 4))


class Agent:
    def __init__(self, options):
        self.options = options
        self.identity = Identity(bytes.fromhex(options.seed) if options.seed else secrets.token_bytes(32))
        self.ws = None
        self.links = {}
        self.owner = None

    async def send_node(self, message):
        await self.ws.send(json.dumps(message))

    def on_command(self, command):
        if "send" in command:
            message = command["send"]
        elif "rotation" in command:
            new_key = command["rotation"]
            message = {"type": "key-rotated", "oldPublicKey": self.identity.peer_id, "newPublicKey": new_key, "signature": self.identity.sign(bytes.fromhex(new_key)), "v": 3}
        else:
            return
        for link in self.links.values():
            link.send(message)
        report("sent", type=message.get("type"))

    async def read_commands(self):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while line := await reader.readline():
            try:
                command = json.loads(line)
            except ValueError:
                continue
            if isinstance(command, dict):
                self.on_command(command)

    async def run(self):
        async with websockets.connect(self.options.node, max_size=1 << 20) as ws:
            self.ws = ws
            self.reading = asyncio.ensure_future(self.read_commands())
            await self.send_node({"type": "register", "peerId": self.identity.peer_id, "displayName": self.options.name, "deviceId": "agent-device", "protocolVersion": 2})
            async for text in ws:
                await self.on_node(json.loads(text))

    async def on_node(self, message):
        kind = message.get("type")
        if kind == "challenge":
            await self.send_node({"type": "challenge-response", "signature": self.identity.sign(bytes.fromhex(message["nonce"]))})
            report("registered", peerId=self.identity.peer_id)
        elif kind == "ping":
            await self.send_node({"type": "pong"})
        elif kind == "signal":
            peer = message.get("fromPeerId")
            payload = message.get("payload") or {}
            if payload.get("type") == "offer" and peer in self.links:
                await self.links.pop(peer).pc.close()
            link = self.links.get(peer)
            if link is None:
                if payload.get("type") != "offer":
                    return
                link = self.links[peer] = Connection(self, peer)
            await link.on_signal(payload)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--node", required=True, help="the discovery node, ws://host:port")
    parser.add_argument("--claim", choices=["accept", "refuse", "ignore"], default="accept")
    parser.add_argument("--reason", default="not for sale", help="the reason of a refusal")
    parser.add_argument("--seed", help="64 hex digits: the identity's seed (default: a new one)")
    parser.add_argument("--name", default="agent")
    parser.add_argument("--no-key-exchange", action="store_true", help="never announce its key on a link")
    agent = Agent(parser.parse_args())
    try:
        asyncio.run(agent.run())
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
