#pragma once
// Forward projection of a surface mesh into every frame of a projection set on the GPU.
namespace Kestrion
{
	class Mesh;
	class SharedImageSet;
}

namespace Kestrion::CT::Utils
{
	/// Replaces the GPU copy of every frame by the length (mm) of each pixel's ray through the
	/// mesh, seen from that frame's source, and marks the GPU copies as the newer ones. Needs the
	/// caller's current GL context. Frames whose images cannot hold lengths (anything but one
	/// channel of float or half-float) or whose geometry cannot be read are refused with an error
	/// in the log before anything is written.
	void meshForwardProjection(Mesh& mesh, SharedImageSet& set);
}
