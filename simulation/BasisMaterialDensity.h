#pragma once
// The two basis-material densities of a CT volume as one two-channel image expression: per voxel,
// channel 0 is 0.001 x density x water weight and channel 1 is 0.001 x density x aluminium weight,
// both in g/mm3 (the density in g/cm3 from CTToDensity, the weights from CTToMuRhoBasis with the
// selectors 1 and 0). A projector that takes the expression gives the basis-material area
// densities along its rays in g/mm2, without a density or weight volume in memory. Nothing is
// clamped: above about 2500 HU the water channel is negative, as the weight table says.
//
// The tree, from the leaf up: D = CTToDensity(V); W1 = V.binaryOp(1, CTToMuRhoBasis); W0 likewise
// with 0; C = combineChannels(D * W1, D * W0); E = 0.001f * C. Every node holds its operands (and
// the operators their tables) by value. The GLSL text repeats the leaf's text in every clause of
// both chains; the shader compiler merges those identical texture reads into one per sample.
#include "host/lib/SharedImageSet.h"
#include "imagemath/ImageMath.h"
#include "imagemath/PolyWrapper.h"
#include "simulation/CTToDensity.h"
#include "simulation/CTToMuRhoBasis.h"

#include <memory>

namespace Kestrion::CT::Spectral
{
	/// The expression over any leaf form (set, single image, typed image).
	template <class Leaf>
	auto basisMaterialDensity(const Leaf& ct)
	{
		const auto density = ImageMath::internal::UnaryOpTpl<CTToDensity, Leaf>(ct, CTToDensity());
		const auto water = ct.binaryOp(1, CTToMuRhoBasis());
		const auto aluminium = ct.binaryOp(0, CTToMuRhoBasis());
		return 0.001f * ImageMath::combineChannels(density * water, density * aluminium);
	}

	using BasisDensitySetExpr = decltype(basisMaterialDensity(std::declval<const ImageMath::ConstSetLeaf&>()));
	using BasisDensityFrameExpr = decltype(basisMaterialDensity(std::declval<const ImageMath::ConstFrameLeaf&>()));
	template <class T>
	using BasisDensityTypedExpr = decltype(basisMaterialDensity(std::declval<const ImageMath::TypedLeaf<T>&>()));

	/// The expression over a CT set (or one image), read with nearest-neighbour magnification and
	/// clamp-to-edge wrapping and converted from stored values to HU, wrapped for the projector.
	/// The set must outlive the expression.
	std::unique_ptr<ImageMath::ExprBase> basisMaterialDensityExpression(const SharedImageSet& ct);
	std::unique_ptr<ImageMath::ExprBase> basisMaterialDensityExpression(const SharedImage& ct);
}

namespace Kestrion::ImageMath::internal
{
	extern template class PolyWrapper<CT::Spectral::BasisDensitySetExpr>;
	extern template class PolyWrapper<CT::Spectral::BasisDensityFrameExpr>;
}
