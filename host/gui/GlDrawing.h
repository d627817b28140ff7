#pragma once
// Drawing helpers of the host's GL layer used by objects in views: the blending presets and the
// per-vertex-colour pipeline (positions and colours from a vertex buffer, matrices from the view
// state), both on the compatibility profile without a shader program of their own.
#include "host/gl/ViewState.h"

namespace Kestrion::GL
{
	class VertexBuffer;

	/// Preset 1: colours blend by their alpha over what is drawn (source alpha, one minus source
	/// alpha). Other presets switch blending on with the same function. Saves the previous state.
	void enableBlending(int preset);
	/// Puts back the blending state saved by the last enableBlending.
	void disableBlending();

	/// Draws every vertex of `buffer` as primitives of `mode`: positions are attribute 0 (2 to 4
	/// components, float or double), colours the first later attribute in use with 3 or 4 float
	/// components. Matrices, program, vertex array and buffer bindings are restored.
	void drawVertexColors(VertexBuffer& buffer, unsigned int mode, const ViewState& state);
	/// Number of drawVertexColors calls that reached GL so far in this process.
	long vertexColorDrawCount();
}
