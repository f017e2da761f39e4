'use strict';
// The few protocol-buffer messages the development page speaks, by hand:
// NativeAudioRequest out, NativeAudioUpdate in (native/ZPHarborProtos/*.proto).
// Unknown fields are skipped, as any protocol-buffer reader does.
(function () {
  const CAPTURE_STATES = ['UNSPECIFIED', 'CAPTURING', 'STARTING_CAPTURE', 'NOT_CAPTURING', 'STOPPING_CAPTURE'];
  const SPEAKER_PERMISSIONS = ['UNSPECIFIED', 'DENIED', 'GRANTED'];
  const MICROPHONE_PERMISSIONS = ['UNSPECIFIED', 'NOT_REQUESTED', 'DENIED', 'GRANTED'];

  function name(table, value) {
    return table[value] !== undefined ? table[value] : 'UNRECOGNIZED(' + value + ')';
  }

  class Reader {
    constructor(bytes) { this.bytes = bytes; this.pos = 0; }
    done() { return this.pos >= this.bytes.length; }
    varint() {
      let value = 0n, shift = 0n;
      for (;;) {
        if (this.pos >= this.bytes.length) throw new Error('truncated varint');
        const byte = this.bytes[this.pos++];
        value |= BigInt(byte & 0x7f) << shift;
        if ((byte & 0x80) === 0) return value;
        shift += 7n;
        if (shift > 63n) throw new Error('varint too long');
      }
    }
    int32() { return Number(BigInt.asIntN(32, this.varint())); }
    bytesField() {
      const length = Number(this.varint());
      if (this.pos + length > this.bytes.length) throw new Error('truncated field');
      const out = this.bytes.subarray(this.pos, this.pos + length);
      this.pos += length;
      return out;
    }
    skip(wire) {
      if (wire === 0) this.varint();
      else if (wire === 1) this.pos += 8;
      else if (wire === 2) this.bytesField();
      else if (wire === 5) this.pos += 4;
      else throw new Error('unsupported wire type ' + wire);
      if (this.pos > this.bytes.length) throw new Error('truncated field');
    }
    fields(each) {
      while (!this.done()) {
        const key = Number(this.varint());
        each(key >>> 3, key & 7);
      }
    }
  }

  const text = new TextDecoder();

  function decodeAudioData(bytes) {
    const out = { monoAudio: new Uint8Array(0), data: new Uint8Array(0) };
    const r = new Reader(bytes);
    r.fields((field, wire) => {
      if (field === 1 && wire === 2) out.monoAudio = r.bytesField();
      else if (field === 2 && wire === 2) out.data = r.bytesField();
      else r.skip(wire);
    });
    return out;
  }

  function decodeCaptureError(bytes) {
    const out = { message: '', code: 0, userMessage: '' };
    const r = new Reader(bytes);
    r.fields((field, wire) => {
      if (field === 1 && wire === 2) out.message = text.decode(r.bytesField());
      else if (field === 2 && wire === 0) out.code = r.int32();
      else if (field === 3 && wire === 2) out.userMessage = text.decode(r.bytesField());
      else r.skip(wire);
    });
    return out;
  }

  // One update: {microphonePermissions} | {speakerPermissions} | {audioData}
  // | {captureState} | {captureError}; the last field of the oneof wins.
  function decodeUpdate(bytes) {
    let out = {};
    const r = new Reader(bytes);
    r.fields((field, wire) => {
      if (field === 1 && wire === 0) out = { microphonePermissions: name(MICROPHONE_PERMISSIONS, r.int32()) };
      else if (field === 2 && wire === 0) out = { speakerPermissions: name(SPEAKER_PERMISSIONS, r.int32()) };
      else if (field === 3 && wire === 2) out = { audioData: decodeAudioData(r.bytesField()) };
      else if (field === 4 && wire === 0) out = { captureState: name(CAPTURE_STATES, r.int32()) };
      else if (field === 5 && wire === 2) out = { captureError: decodeCaptureError(r.bytesField()) };
      else r.skip(wire);
    });
    return out;
  }

  function varint(value, out) {
    while (value > 0x7f) { out.push((value & 0x7f) | 0x80); value >>>= 7; }
    out.push(value);
  }

  // NativeAudioRequest: one of its six contents. `inputs` for "start":
  // 1 microphone, 2 speaker.
  function encodeRequest(kind, inputs) {
    const fields = { start: 1, stop: 2, checkSpeaker: 3, checkMicrophone: 4, promptSpeaker: 5, promptMicrophone: 6 };
    const field = fields[kind];
    if (!field) throw new Error('unknown request ' + kind);
    let body = [];
    if (kind === 'start') {
      const packed = [];
      for (const input of inputs || []) varint(input, packed);
      if (packed.length) { body.push(0x0a); varint(packed.length, body); body = body.concat(packed); }
    }
    const out = [(field << 3) | 2];
    varint(body.length, out);
    return out.concat(body);
  }

  // Loudness of 16-bit little-endian PCM: RMS and peak in dBFS.
  function level(pcm) {
    const samples = Math.floor(pcm.length / 2);
    if (samples === 0) return { rms: -Infinity, peak: -Infinity };
    const view = new DataView(pcm.buffer, pcm.byteOffset, samples * 2);
    let sum = 0, peak = 0;
    for (let i = 0; i < samples; ++i) {
      const s = view.getInt16(i * 2, true) / 32768;
      sum += s * s;
      peak = Math.max(peak, Math.abs(s));
    }
    const db = (x) => (x > 0 ? 20 * Math.log10(x) : -Infinity);
    return { rms: db(Math.sqrt(sum / samples)), peak: db(peak) };
  }

  window.zpProto = { decodeUpdate, encodeRequest, level };
})();
