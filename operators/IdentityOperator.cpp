#include "operators/IdentityOperator.h"

#include "host/core/Log.h"
#include "host/gl/GlExplicitMask.h"
#include "host/gl/GlExpr.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/Mask.h"
#include "operators/OutputUpdate.h"

#include <epoxy/gl.h>

#include <map>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.IdentityOperator";

		bool is3D(const SharedImageSet& set)
		{
			const SharedImage* current = set.get(-1);
			return current && current->descriptor().dimension() == 3;
		}

		/// The answers of a mask that needs no pixel values, asked position by position over a
		/// frame of `size`.
		std::unique_ptr<ExplicitMask> askedPositionByPosition(const Mask& mask, const Eigen::Vector3i& size)
		{
			auto answers = std::make_unique<ExplicitMask>(size);
			const float none[4] = {0.0f, 0.0f, 0.0f, 0.0f};
			for (int z = 0; z < size.z(); ++z)
				for (int y = 0; y < size.y(); ++y)
					for (int x = 0; x < size.x(); ++x)
						answers->setValue({x, y, z}, mask.maskValue({x, y, z}, none));
			return answers;
		}
	}

	/// The GL includes of the masks of one call, made once per mask: the mask's own GL form, or
	/// for a mask without one (a cropping box, a mask given pixel by pixel) its answers uploaded
	/// as a texture. A mask that can be neither, or does not fit the frame it applies to, is
	/// refused: ignored, it would let the pass write what it excludes.
	class IdentityOperator::MaskIncludes
	{
	public:
		using Instance = std::shared_ptr<GL::MultiAbstractInclude<GlMask>>;

		/// The instance called `name` of the mask for `frame`; null without a mask. False, with the
		/// reason logged, for a mask that cannot take part.
		bool instance(const Mask* mask, const SharedImage& frame, const std::string& name, Instance& result)
		{
			result = nullptr;
			if (!mask)
				return true;
			const GlMask* form = mask->glMask();
			if (!form)
				form = uploaded(*mask, frame, name);
			if (!form)
				return false;
			// Handing out an instance only records it in the mask, so that a mask destroyed
			// before the pass ends leaves an invalid instance rather than a dangling one.
			result = const_cast<GlMask*>(form)->createMultiInclude(name);
			return true;
		}

	private:
		const GlMask* uploaded(const Mask& mask, const SharedImage& frame, const std::string& name)
		{
			const auto known = m_uploaded.find(&mask);
			if (known != m_uploaded.end())
				return known->second.get();
			const std::string side = name == "maskIn" ? "input" : "output";
			if (!mask.isCompatible(&frame))
			{
				Log::log(Log::Error, logCategory, "The " + side + " mask does not fit the frame size " + frame.descriptor().toString());
				return nullptr;
			}
			if (mask.requiresPixelValue())
			{
				Log::log(Log::Error, logCategory, "The " + side + " mask needs pixel values and has no GL form: it cannot take part in the identity");
				return nullptr;
			}
			std::unique_ptr<GlExplicitMask> form;
			if (const auto* explicitMask = dynamic_cast<const ExplicitMask*>(&mask))
				form = GlExplicitMask::create(*explicitMask);
			else
				form = GlExplicitMask::create(*askedPositionByPosition(mask, frame.descriptor().dimensions()));
			if (!form)
				return nullptr;
			return m_uploaded.emplace(&mask, std::move(form)).first->second.get();
		}

		std::map<const Mask*, std::unique_ptr<GlExplicitMask>> m_uploaded;
	};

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
			MaskIncludes masks;
			for (int i = 0; i < output.size() && ok; ++i)
				if (detail::selectedInBoth(output, inputSet, i))
					ok = applyFrame(i, input, inputSet, output, update, masks);
		}
		glFinish();
		return ok ? Status::Success : Status::Failed;
	}

	bool IdentityOperator::applyFrame(int i, const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                  const ImageMath::ExprBase* update, MaskIncludes& masks) const
	{
		// The input frame's own mask, and the output's current mask for every output frame.
		MaskIncludes::Instance maskIn, maskOut;
		if (!masks.instance(inputSet.mask(i).get(), *inputSet.get(i), "maskIn", maskIn) ||
		    !masks.instance(output.mask(-1).get(), *output.get(i), "maskOut", maskOut))
			return false;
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
		GL::ImageProgram* program = m_programCache->getProgram({maskIn.get(), maskOut.get(), exprIn.get(), exprOut.get()}, "");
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
		bool ok = true;
		for (const auto& mask : {maskIn, maskOut})
			if (mask)
				ok = mask->setIncludeArguments(program->program()) && ok;
		ok = exprIn->setIncludeArguments(program->program()) && ok;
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
