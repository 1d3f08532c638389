// What the engine does to an utterance's F0 targets, between Festival's
// intonation and its synthesis: scales them for the requested pitch, and
// keeps the pitchmarks UniSyn makes of them within Festival's own array.
//
// Include festival_symbols.h first, then Festival's headers, then this.
// Used by the one thread of a process that touches Festival.
#pragma once

namespace zo::worker {

// (zo.scale_targets UTT), run from after_analysis_hooks once the targets are
// made and before the diphones are joined to them: multiplies the F0 of
// every target of UTT as setTargetShaping says, then, for a UniSyn voice,
// keeps its pitchmarks within bounds. Returns UTT. Raises no Festival error:
// every feature it reads it has checked is there.
LISP shapeTargets(LISP utt);

// What shapeTargets does to the renderings that follow: multiplies the
// targets by `factor` (1 leaves them), and for a voice that synthesises with
// UniSyn (`uniSyn`) keeps its pitchmarks within Festival's bounds. Set before
// a rendering, back to (1, false) after it.
void setTargetShaping(double factor, bool uniSyn);

}  // namespace zo::worker
