#include "operators/IdentityOperator.h"

#include "host/gl/GlExpr.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "operators/OutputUpdate.h"

#include <epoxy/gl.h>

namespace Kestrion::CT
{
	namespace
	{
		bool is3D(const SharedImageSet& set)
		{
			const SharedImage* current = set.get(-1);
			return current && current->descriptor().dimension() == 3;
		}
	}

	IdentityOperator::IdentityOperator(const SharedImageSet& set)
		: LinearOperatorEvalInputExpr<false>(&set, &set)
		, m_3D(is3D(set))
		, m_programCache(std::make_unique<GL::ProgramCache>(
		      std::make_unique<GL::ImageProgram>("KestrionCT/IdentityOperator.frag", GL::ImageProgram::genericSamplerDefine(m_3D)), 10))
	{
	}

	IdentityOperator::~IdentityOperator() = default;

	std::unique_ptr<LinearOperator> IdentityOperator::clone() const { return std::make_unique<IdentityOperator>(domainRef()); }

	Status IdentityOperator::applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                      const ImageMath::ExprBase* update) const
	{
		return apply(input, inputSet, output, update);
	}

	Status IdentityOperator::apply(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                               const ImageMath::ExprBase* update) const
	{
		if (inputSet.size() != output.size())
			return Status::Failed;
		bool ok = true;
		{
			GL::StateGuard guard;
			GL::BlendOff blend;
			for (int i = 0; i < output.size() && ok; ++i)
				if (detail::selectedInBoth(output, inputSet, i))
					ok = applyFrame(i, input, inputSet, output, update);
		}
		glFinish();
		return ok ? Status::Success : Status::Failed;
	}

	bool IdentityOperator::applyFrame(int i, const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                  const ImageMath::ExprBase* update) const
	{
		// Includes over frame i's images: their leaves are the frames whose textures they bind.
		const auto inputFrame = input.convertToSharedImgExpr(i);
		ImageMath::GlExpr inputInclude(inputFrame->glExprInterface(), true);
		auto exprIn = inputInclude.createMultiInclude("exprIn");
		std::unique_ptr<ImageMath::ExprBase> updateFrame;
		std::unique_ptr<ImageMath::GlExpr> updateInclude;
		std::shared_ptr<GL::MultiAbstractInclude<ImageMath::GlExpr>> exprOut;
		if (update)
		{
			updateFrame = update->convertToSharedImgExpr(i);
			updateInclude = std::make_unique<ImageMath::GlExpr>(updateFrame->glExprInterface(), true);
			exprOut = updateInclude->createMultiInclude("exprOut");
		}
		GL::ImageProgram* program = m_programCache->getProgram({nullptr, nullptr, exprIn.get(), exprOut.get()}, "");
		SharedImage& target = *output.get(i);
		GL::Texture* image = GL::currentTexture(*inputSet.get(i));
		GL::Texture* result = GL::currentTexture(target);
		if (!program || !image || !result)
			return false;
		// The update (and an input read in place) may read the frame being written: render into a
		// scratch texture, which is then copied over, instead of sampling the render target.
		auto scratch = GL::Texture::create(result->descriptor());
		if (!scratch)
			return false;
		program->enable();
		bool ok = exprIn->setIncludeArguments(program->program());
		if (exprOut)
			ok = exprOut->setIncludeArguments(program->program()) && ok;
		program->bindImage("_img", *image);
		const ImageDescriptor& d = target.descriptor();
		ok = ok && program->compute(*scratch, d.shift, d.scale);
		program->unbindImages(true);
		program->disable();
		if (!ok)
			return false;
		glCopyImageSubData(scratch->id(), scratch->target(), 0, 0, 0, 0, result->id(), result->target(), 0, 0, 0, 0, d.width, d.height, d.slices);
		target.setDirtyGl();
		return true;
	}
}
