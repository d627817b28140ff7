#pragma once
// The cosine weight D / sqrt(D^2 + r^2) of every detector pixel of a projection set as an
// expression leaf: D is the source-to-detector distance and r the distance (mm) on the detector
// of the pixel from the foot of the perpendicular from the source (DetSrcProj). Filtered
// backprojection multiplies the projections with it before filtering.
//
// On the GPU the value is GLSL text fed by the uniforms the leaf registers in its set's geometry
// tagger. The detector aspect ("DetVerRatio") and distance ratio ("InvDetSrcRatioSquared") are one
// value per pass, the ratio of the sums over the pass's frames; the engine runs one frame per pass,
// so each frame gets its own. The CPU evaluation computes the same formula from the same values.
//
// The leaf keeps the image it takes its descriptor from alive, so replacing a frame of the set
// cannot leave it with a dangling descriptor.
#include "geometry/ProjectiveGeometryImageMathLeaf.h"
#include "host/lib/SharedImageSet.h"
#include "imagemath/ExprBaseTpl.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Kestrion::CT
{
	namespace CosProjectionAngleDetail
	{
		/// The uniform values of one pass over `frames`; NaN where the geometry cannot be read.
		struct PassValues
		{
			std::vector<Eigen::Vector2d> detSrcProj; ///< texture coordinates, one per frame
			double detVerRatio = 0.0;
			double invDetSrcRatioSquared = 0.0;
		};
		Eigen::Vector2d detSrcProj(const SharedImageSet& set, int frame);
		double detVerRatio(const SharedImageSet& set, const std::vector<int>& frames);
		double invDetSrcRatioSquared(const SharedImageSet& set, const std::vector<int>& frames);
		PassValues passValues(const SharedImageSet& set, const std::vector<int>& frames);

		/// Registers the leaf's uniforms and variables in the tagger.
		void initTagger(const GeometryTagger& tagger);
		/// The GLSL value under the tagger names `names`.
		std::string expression(const std::string& names);
		/// The weight at texture coordinate tc for DetSrcProj s.
		inline double weight(const Eigen::Vector2d& tc, const Eigen::Vector2d& s, double verRatio, double invRatioSquared)
		{
			const Eigen::Vector2d d(tc.x() - s.x(), (tc.y() - s.y()) * verRatio);
			return 1.0 / std::sqrt(1.0 + invRatioSquared * d.squaredNorm());
		}
	}

	/// Level 2: over a set; 1: over one frame of it; 0: the CPU form of a frame.
	template <int Level>
	class CosProjectionAngleLeaf : public ProjectiveGeometryImageMathLeaf,
	                               public ImageMath::ExprBaseTpl<CosProjectionAngleLeaf<Level>>,
	                               public ImageMath::ExprInterface,
	                               public ImageMath::internal::GlExprInterface
	{
		template <int>
		friend class CosProjectionAngleLeaf;

	public:
		static constexpr bool kRunTimeTyped = false;
		static constexpr bool kHasVariable = false;
		static constexpr int kLevel = Level;

		/// Over every frame of the set, which holds at least one image.
		explicit CosProjectionAngleLeaf(const SharedImageSet& set)
			requires(Level == 2)
			: CosProjectionAngleLeaf(set, allFrames(set), set.getShared(0))
		{
		}

		ImageDescriptor imgDesc() const override { return m_image ? m_image->descriptor() : ImageDescriptor(); }
		int numImgs() const override { return Level == 2 ? std::max(m_imageSet.size(), 0) : 1; }
		ImageMath::DeviceStrategy deviceStrategy() const override { return ImageMath::ForceGpu; }
		const SharedImageSet& imageSet() const { return m_imageSet; }

		/// The leaf of output frame i (frame 0 of a one-frame set).
		auto convertToSharedImgExpr(int i) const
		{
			if constexpr (Level == 2)
			{
				const int frame = m_imageSet.size() == 1 ? 0 : i;
				auto image = m_imageSet.getShared(frame);
				return CosProjectionAngleLeaf<1>(m_imageSet, {frame}, image ? image : m_image);
			}
			else
				return *this;
		}
		/// The CPU form, with the pass's values computed once.
		template <class U>
		auto convertToMemImgExpr() const
		{
			static_assert(Level < 2, "convert set leaves per frame first");
			CosProjectionAngleLeaf<0> cpu(m_imageSet, m_frames, m_image);
			cpu.m_values = std::make_shared<const CosProjectionAngleDetail::PassValues>(CosProjectionAngleDetail::passValues(m_imageSet, m_frames));
			return cpu;
		}
		/// The weight at the pixel centre for the pass's first frame.
		double eval(std::int64_t, const ImageMath::internal::Position& p) const
		{
			if (!m_values || m_values->detSrcProj.empty() || !m_image)
				return std::numeric_limits<double>::quiet_NaN();
			const ImageDescriptor& d = m_image->descriptor();
			const Eigen::Vector2d tc((p.x + 0.5) / d.width, (p.y + 0.5) / d.height);
			return CosProjectionAngleDetail::weight(tc, m_values->detSrcProj.front(), m_values->detVerRatio, m_values->invDetSrcRatioSquared);
		}

		// GL side
		std::string evalString(bool tag) const override
		{
			if (tag)
				ImageMath::internal::tagAndAssignNamesHelper(*this, "");
			return CosProjectionAngleDetail::expression(m_names);
		}
		void tagAndAssignNames(ImageMath::internal::TaggingMap& tags, ImageMath::internal::CounterMap& counters, const std::string& prefix) const override
		{
			ProjectiveGeometryImageMathLeaf::tagAndAssignNames(tags, counters, prefix);
			initTagger(*m_tagger);
		}
		void initTagger(const GeometryTagger& tagger) const { CosProjectionAngleDetail::initTagger(tagger); }
		void getUniformDefinitionList(std::string& text, std::vector<int>&, const std::string& prefix) const override
		{
			ProjectiveGeometryImageMathLeaf::getUniformDefinitionList(text, m_frames, prefix);
		}
		void getVariableDefinitionList(std::string& text, std::vector<int>&, const std::string& prefix) const override
		{
			ProjectiveGeometryImageMathLeaf::getVariableDefinitionList(text, m_frames, prefix);
		}
		/// The number of uniforms uploaded: all of the set's when this leaf owns the tagger, else 0.
		int setArguments(ImageMath::UniformSink& program, std::vector<int>&, const std::string& prefix) const override
		{
			return ProjectiveGeometryImageMathLeaf::setArguments(program, m_frames, prefix) ? m_ownTagger->numUniforms() : 0;
		}
		std::vector<GlExprInterface*> children() override { return {}; }
		std::vector<const GlExprInterface*> children() const override { return {}; }

	private:
		CosProjectionAngleLeaf(const SharedImageSet& set, std::vector<int> frames, std::shared_ptr<const SharedImage> image)
			: ProjectiveGeometryImageMathLeaf(set, std::move(frames))
			, m_image(std::move(image))
			, m_imageSet(set)
		{
		}
		static std::vector<int> allFrames(const SharedImageSet& set)
		{
			std::vector<int> frames(static_cast<size_t>(std::max(set.size(), 0)));
			for (size_t i = 0; i < frames.size(); ++i)
				frames[i] = static_cast<int>(i);
			return frames;
		}

		std::shared_ptr<const SharedImage> m_image;
		const SharedImageSet& m_imageSet;
		std::shared_ptr<const CosProjectionAngleDetail::PassValues> m_values;
	};

	using CosProjectionAngle = CosProjectionAngleLeaf<2>;
}
