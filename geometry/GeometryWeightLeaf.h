#pragma once
// An expression leaf whose value at a detector pixel is a weight computed from the projection
// set's geometry (the cosine weight, the short-scan and offset-detector weights). The weight itself
// is a Formula (CosProjectionAngle.h, reconstruction/ParkerWeights.h, reconstruction/WangWeights.h);
// this template gives it the three forms the engine asks for: the set leaf (level 2), the frame
// leaf it converts it into per output frame (level 1), and the CPU form of a frame (level 0), which
// evaluates the same formula in double precision so that every shader path has its reference.
//
// Scan-wide quantities (angular range, fan angle, overscan) are computed once when the set leaf is
// made and shared by its copies: a per-frame evaluation must see the same scan as every other
// frame, and fitting the set's trajectory once per frame would cost a fit per pass. Everything
// that belongs to one frame (projected source position, distance ratio) is uploaded per frame of
// the pass, so a pass that holds many frames weighs each with its own geometry.
//
// Formula provides:
//   stem                      leaf-name stem ("ParkerWeights")
//   Scan                      scan-wide values; scan(set) computes them
//   Frame                     one frame's values; frame(set, k) computes them
//   weight(tc, frame, scan)   the weight at texture coordinate tc (0..1 across the frame)
//   initTagger(tagger, scan)  registers the uniforms and variables in the set's tagger
//   declarations(E, N)        global GLSL text of the leaf (functions)
//   statements(T, E, N, list) the leaf's own statements, after the tagger's variables
//   expression(T, N)          the value's GLSL text
// with T the tagger's names ("ConeBeamGeometry0"), E the engine's prefix of the program's uniforms
// and N the leaf's name.
#include "geometry/ProjectiveGeometryImageMathLeaf.h"
#include "host/lib/SharedImageSet.h"
#include "imagemath/ExprBaseTpl.h"

#include <Eigen/Core>

#include <limits>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace Kestrion::CT
{
	template <class Formula, int Level>
	class GeometryWeightLeaf : public ProjectiveGeometryImageMathLeaf,
	                           public ImageMath::ExprBaseTpl<GeometryWeightLeaf<Formula, Level>>,
	                           public ImageMath::ExprInterface,
	                           public ImageMath::internal::GlExprInterface
	{
		template <class, int>
		friend class GeometryWeightLeaf;

	public:
		static constexpr bool kRunTimeTyped = false;
		static constexpr bool kHasVariable = false;
		static constexpr int kLevel = Level;

		/// Over every frame of the set, which holds at least one image.
		explicit GeometryWeightLeaf(const SharedImageSet& set)
			requires(Level == 2)
			: GeometryWeightLeaf(set, allFrames(set), set.getShared(0), std::make_shared<const typename Formula::Scan>(Formula::scan(set)))
		{
		}

		ImageDescriptor imgDesc() const override { return m_image ? m_image->descriptor() : ImageDescriptor(); }
		int numImgs() const override { return Level == 2 ? std::max(m_imageSet.size(), 0) : 1; }
		ImageMath::DeviceStrategy deviceStrategy() const override { return ImageMath::ForceGpu; }
		const typename Formula::Scan& scan() const { return *m_scan; }
		/// "ParkerWeights0" and so on after the naming pass; empty before.
		const std::string& leafName() const { return m_leafName; }

		/// The leaf of output frame i (frame 0 of a one-frame set).
		auto convertToSharedImgExpr(int i) const
		{
			if constexpr (Level == 2)
			{
				const int frame = m_imageSet.size() == 1 ? 0 : i;
				auto image = m_imageSet.getShared(frame);
				return GeometryWeightLeaf<Formula, 1>(m_imageSet, {frame}, image ? image : m_image, m_scan);
			}
			else
				return *this;
		}
		/// The CPU form, with the frame's values computed once.
		template <class U>
		auto convertToMemImgExpr() const
		{
			static_assert(Level < 2, "convert set leaves per frame first");
			GeometryWeightLeaf<Formula, 0> cpu(m_imageSet, m_frames, m_image, m_scan);
			if (!m_frames.empty())
				cpu.m_frame = std::make_shared<const typename Formula::Frame>(Formula::frame(m_imageSet, m_frames.front()));
			if (m_image)
			{
				const ImageDescriptor& d = m_image->descriptor();
				cpu.m_texelWidth = 1.0 / d.width;
				cpu.m_texelHeight = 1.0 / d.height;
			}
			return cpu;
		}
		/// The weight at the pixel centre of the pass's first frame.
		double eval(std::int64_t, const ImageMath::internal::Position& p) const
		{
			if (!m_frame || !m_image)
				return std::numeric_limits<double>::quiet_NaN();
			// Steps rather than divisions: the divider is what a frame's weighting waits on (a
			// square root and a division per pixel remain), and the coordinates differ by a
			// rounding of a double.
			return Formula::weight(Eigen::Vector2d((p.x + 0.5) * m_texelWidth, (p.y + 0.5) * m_texelHeight), *m_frame, *m_scan);
		}

		// GL side
		std::string evalString(bool tag) const override
		{
			if (tag)
				ImageMath::internal::tagAndAssignNamesHelper(*this, "");
			return Formula::expression(m_names, m_leafName);
		}
		void tagAndAssignNames(ImageMath::internal::TaggingMap& tags, ImageMath::internal::CounterMap& counters, const std::string& prefix) const override
		{
			ProjectiveGeometryImageMathLeaf::tagAndAssignNames(tags, counters, prefix);
			Formula::initTagger(*m_tagger, *m_scan);
			// One counter for the set leaf and its frame forms, so a frame leaf is named like its set leaf.
			const int n = counters[std::type_index(typeid(const GeometryWeightLeaf<Formula, 2>*))]++;
			m_leafName = std::string(Formula::stem) + std::to_string(n);
		}
		void getUniformDefinitionList(std::string& text, std::vector<int>&, const std::string& prefix) const override
		{
			text += Formula::declarations(prefix, m_leafName);
			ProjectiveGeometryImageMathLeaf::getUniformDefinitionList(text, m_frames, prefix);
		}
		void getVariableDefinitionList(std::string& text, std::vector<int>&, const std::string& prefix) const override
		{
			ProjectiveGeometryImageMathLeaf::getVariableDefinitionList(text, m_frames, prefix);
			text += Formula::statements(m_names, prefix, m_leafName, m_frames);
		}
		/// The number of uniforms uploaded: all of the set's when this leaf owns the tagger, else 0.
		int setArguments(ImageMath::UniformSink& program, std::vector<int>&, const std::string& prefix) const override
		{
			return ProjectiveGeometryImageMathLeaf::setArguments(program, m_frames, prefix) ? m_ownTagger->numUniforms() : 0;
		}
		std::vector<GlExprInterface*> children() override { return {}; }
		std::vector<const GlExprInterface*> children() const override { return {}; }

	private:
		GeometryWeightLeaf(const SharedImageSet& set, std::vector<int> frames, std::shared_ptr<const SharedImage> image,
		                   std::shared_ptr<const typename Formula::Scan> scan)
			: ProjectiveGeometryImageMathLeaf(set, std::move(frames))
			, m_image(std::move(image))
			, m_imageSet(set)
			, m_scan(std::move(scan))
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
		std::shared_ptr<const typename Formula::Scan> m_scan;
		std::shared_ptr<const typename Formula::Frame> m_frame;
		/// The CPU form's texture coordinates per pixel (1 / width, 1 / height).
		double m_texelWidth = 0.0, m_texelHeight = 0.0;
		mutable std::string m_leafName;
	};

	namespace GeometryWeightDetail
	{
		/// Projected source position of frame k in the frame's texture coordinates (0 and 1 at its
		/// borders, y from the top row).
		Eigen::Vector2d projectedSource(const SharedImageSet& set, int k);
		/// Source-to-detector distance of frame k over its detector width; NaN when unreadable.
		double distanceRatio(const SharedImageSet& set, int k);
		/// Registers "DetSrcProj[]" and "DetSrcRatio[]", one element per frame of the pass.
		void registerFrameUniforms(const GeometryTagger& tagger);
		/// "#define PI ..." guarded, so that several leaves may emit it.
		std::string piDefinition();
	}
}
