#include "simulation/BasisMaterialDensity.h"

namespace Kestrion::ImageMath::internal
{
	// The set and single-image forms with everything the engine evaluates them through, the CPU
	// loops of the eight element types included, are compiled here once.
	template class PolyWrapper<CT::Spectral::BasisDensitySetExpr>;
	template class PolyWrapper<CT::Spectral::BasisDensityFrameExpr>;
}

namespace Kestrion::CT::Spectral
{
	std::unique_ptr<ImageMath::ExprBase> basisMaterialDensityExpression(const SharedImageSet& ct)
	{
		const ImageMath::ConstSetLeaf leaf(&ct, false, ImageMath::Nearest, ImageMath::ClampToEdge);
		return std::make_unique<ImageMath::internal::PolyWrapper<BasisDensitySetExpr>>(basisMaterialDensity(leaf));
	}

	std::unique_ptr<ImageMath::ExprBase> basisMaterialDensityExpression(const SharedImage& ct)
	{
		const ImageMath::ConstFrameLeaf leaf(&ct, false, ImageMath::Nearest, ImageMath::ClampToEdge);
		return std::make_unique<ImageMath::internal::PolyWrapper<BasisDensityFrameExpr>>(basisMaterialDensity(leaf));
	}
}
