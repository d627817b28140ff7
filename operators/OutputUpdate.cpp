#include "operators/OutputUpdate.h"

#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"

namespace Kestrion::CT::detail
{
	namespace
	{
		std::shared_ptr<ImageMath::ExprBase> accumulation(SharedImageSet& target, int channels)
		{
			return std::make_shared<ImageMath::internal::PolyWrapper<decltype(ImageMath::SetLeaf(target) + ImageMath::Variable(channels))>>(
			    ImageMath::SetLeaf(&target, false, ImageMath::Nearest, ImageMath::ClampToEdge, {0, 0, 0, 0}) + ImageMath::Variable(channels));
		}
	}

	UpdateExprAndTmpOut checkOutExprAndCreateUpdateExprAndTmpOut(const ImageMath::ExprBase* update, SharedImageSet& output, int channels, bool force)
	{
		if (!update)
			return {accumulation(output, channels), nullptr};
		const ImageMath::ExpressionSplittingCase splitting = ImageMath::classifyExpression(*update, channels, output);
		if (splitting == ImageMath::General || (splitting == ImageMath::AddToOutput && force))
		{
			Log::log(Log::Debug, "CT.Utils", "Creating temp output.");
			auto temporary = cloneContainer(output, std::nullopt, channels);
			auto expression = accumulation(*temporary, channels);
			return {std::move(expression), std::move(temporary)};
		}
		if (splitting == ImageMath::AddToOutput)
			return {nullptr, nullptr};
		return {accumulation(output, channels), nullptr};
	}

	bool evalUpdate(const ImageMath::ExprBase& update, SharedImageSet& output, SharedImageSet& value)
	{
		auto bound = update.substituteVariableWithImg(value);
		return bound && bound->eval(output);
	}

	bool evalUpdate(const ImageMath::ExprBase& update, int i, SharedImage& frame, SharedImage& value)
	{
		auto perFrame = update.convertToSharedImgExpr(i);
		auto bound = perFrame->substituteVariableWithImg(value);
		return (bound ? bound : perFrame)->evalImpl(frame);
	}

	bool evalFrame(const ImageMath::ExprBase& expression, int i, SharedImage& frame) { return expression.convertToSharedImgExpr(i)->evalImpl(frame); }

	int channelCount(const SharedImageSet& set, int i)
	{
		const SharedImage* image = set.get(i);
		return image ? image->descriptor().channels : 0;
	}

	bool selectedInBoth(const SharedImageSet& a, const SharedImageSet& b, int i)
	{
		return a.selection().isSelected(i, Selection::NoneSelectsAll) && b.selection().isSelected(i, Selection::NoneSelectsAll);
	}
}
