#pragma once
// Enumerations shared by the expression engine's templates and its compiled half. Values are
// fixed (GL constants, stored integers); the enumerator names are this engine's own.
#include <algorithm>
#include <cstdint>

namespace Kestrion::ImageMath
{
	/// Where a node may be evaluated. Inner nodes report the minimum of their children.
	enum DeviceStrategy : std::int32_t
	{
		CpuOnly = 0,   ///< never on the GPU
		ForceGpu = 1,  ///< on the GPU even when the output has no GPU copy yet
		FollowData = 2 ///< on the GPU when the output frame already has a GPU copy
	};

	inline DeviceStrategy minStrategy(DeviceStrategy a, DeviceStrategy b) { return std::min(a, b); }

	/// Texture magnification filter (GL constants).
	enum MagFilter : std::uint32_t
	{
		Nearest = 0x2600,
		Linear = 0x2601
	};

	/// Texture wrap mode (GL constants); other GL wrap constants may be stored as well.
	enum Wrap : std::uint32_t
	{
		ClampToEdge = 0x812F,
		ClampToBorder = 0x812D,
		Repeat = 0x2901,
		MirroredRepeat = 0x8370
	};

	enum CoordinateType : std::int32_t
	{
		WorldCoordinates = 0,
		ImageCoordinates = 1,
		TextureCoordinates = 2,
		PixelCoordinates = 3
	};

	/// How an output-update expression can be split (see classifyExpression).
	enum ExpressionSplittingCase : std::int32_t
	{
		NoOutputRead = 0, ///< no channels, or the output is not read
		AddToOutput = 1,  ///< output + a term linear in the placeholder: partial results may be added in place
		General = 2       ///< anything else: a temporary output is needed
	};
}
