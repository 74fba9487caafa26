"""Flows whose members' media differ, converted through a local model server."""

import base64
import json
import os
import subprocess
import tempfile

from harness import FakeModel, StoreTestCase

SPEAKER = '''def run(inputs):
    return {"reply": "hello from the flow"}
'''

LISTENER = '''import base64
def run(inputs):
    prev = inputs["previous_output"]
    audio = base64.b64decode(prev["audio_base64"])
    return {"bytes": len(audio), "head": audio[:2].hex(), "media": prev["media"], "keys": sorted(prev)}
'''


def schema(modality):
    return {"type": "object", "properties": {"text": {"type": "string"}}, "media": {"modality": modality}}


def speech_mp3(text):
    """`text` spoken by espeak-ng and made into MP3 by sox."""
    with tempfile.TemporaryDirectory() as d:
        wav, mp3 = os.path.join(d, "s.wav"), os.path.join(d, "s.mp3")
        subprocess.run(["espeak-ng", "-w", wav, text], check=True)
        subprocess.run(["sox", wav, mp3], check=True)
        with open(mp3, "rb") as f:
            return f.read()


class ConverterFlowTest(StoreTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.model = FakeModel()

    @classmethod
    def tearDownClass(cls):
        cls.model.close()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.model.reset()
        for owner, slug, code, inp, out in [("ada", "speaker", SPEAKER, "text", "text"),
                                            ("bo", "listener", LISTENER, "audio", "text")]:
            self.store.admin("/_admin/agent", {"owner": owner, "slug": slug, "description": slug,
                                               "files": {"main.py": code}, "inputs_schema": schema(inp),
                                               "outputs_schema": schema(out)})
        rc, out, err = self.orvel("install", "ada/speaker", "bo/listener")
        self.assertEqual(rc, 0, err)

    def test_text_to_audio_step(self):
        mp3 = speech_mp3("hello from the flow")
        self.model.script("/audio/speech", {"content_type": "audio/mpeg", "body_b64": base64.b64encode(mp3).decode()})
        rc, out, err = self.orvel("run-flow", "ada/speaker", "bo/listener", "--skip-deps",
                                  "--var", "OPENAI_BASE_URL=" + self.model.base_url + "/",
                                  "--var", "OPENAI_API_KEY=sk-flow-0123456789",
                                  "--var", "ORVEL_MASTER_TTS_VOICE=nova")
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"bytes": len(mp3), "head": mp3[:2].hex(), "media": "audio",
                                           "keys": ["audio_base64", "media"]})
        reqs = self.model.requests()
        self.assertEqual(len(reqs), 1)
        self.assertEqual(reqs[0]["path"], "/v1/audio/speech")
        self.assertEqual(reqs[0]["headers"]["authorization"], "Bearer sk-flow-0123456789")
        self.assertEqual(json.loads(reqs[0]["body"]), {"model": "tts-1", "input": "hello from the flow",
                                                       "voice": "nova", "response_format": "mp3"})
        self.assertIn("Flow completed (2 agents).", err)

    def test_a_refused_conversion_stops_the_flow(self):
        self.model.script("/audio/speech", {"status": 401, "body": '{"error":{"message":"bad key"}}'})
        rc, out, err = self.orvel("run-flow", "ada/speaker", "bo/listener", "--skip-deps",
                                  "--var", "OPENAI_BASE_URL=" + self.model.base_url)
        self.assertEqual(rc, 1)
        self.assertEqual(out, "")
        self.assertIn('Error: qel: orvel master converter "Text-to-speech (text -> audio)" (tts.text_to_audio): '
                      'orvel master TTS: model endpoint returned HTTP 401: {"error":{"message":"bad key"}}', err)


if __name__ == "__main__":
    import unittest
    unittest.main()
