#include "gui/ConeBeamGeometryVisualisation.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "frame/sdk/GlBuffer.h"
#include "geometry/PointProjection.h"
#include "host/core/Log.h"
#include "host/gui/GlDrawing.h"
#include "host/gui/GlSliceRendererImage.h"
#include "host/gui/PointCloud.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>
#include <epoxy/gl.h>

namespace Kestrion::CT
{
	using namespace ProjectedFrameGeometry;

	struct ConeBeamGeometryVisualisation::Parameters
	{
		const ConeBeamGeometry* legacy = nullptr;
		bool fanBeam = false;
		int frameCount = 0;
		double sliceOpacity = 1.0;
		bool renderSource = true;
		RenderMode3d mode = ConeBeamDisplayOptions::Trajectory;
	};

	namespace
	{
		constexpr const char* kCategory = "CT.ConeBeamDisplay.Controller";

		bool shouldDrawFrame(int frame, int focus, const Selection* selection, int mode)
		{
			switch (mode)
			{
			case ConeBeamDisplayOptions::Outline:
				return frame == focus;
			case ConeBeamDisplayOptions::Trajectory:
			case ConeBeamDisplayOptions::Selection:
				return !selection || selection->empty() || selection->isSelected(frame);
			case ConeBeamDisplayOptions::Image:
				if (!selection)
					return true;
				return selection->empty() ? frame == focus : selection->isSelected(frame);
			default:
				return true;
			}
		}

		bool drawsImage(int frame, int focus, const Selection* selection, int mode)
		{
			switch (mode)
			{
			case ConeBeamDisplayOptions::Everything:
			case ConeBeamDisplayOptions::Images:
				return true;
			case ConeBeamDisplayOptions::Image:
				return frame == focus;
			case ConeBeamDisplayOptions::Selection:
				return selection && selection->isSelected(frame, Selection::NoneSelectsFirst);
			default:
				return false;
			}
		}

		/// Saves GL_DEPTH_TEST, switches it on, and puts the caller's state back on every way out.
		class DepthTestScope
		{
		public:
			DepthTestScope()
				: m_was(glIsEnabled(GL_DEPTH_TEST))
			{
				glEnable(GL_DEPTH_TEST);
			}
			~DepthTestScope()
			{
				if (!m_was)
					glDisable(GL_DEPTH_TEST);
			}
			DepthTestScope(const DepthTestScope&) = delete;
			DepthTestScope& operator=(const DepthTestScope&) = delete;

		private:
			GLboolean m_was;
		};
	}

	ConeBeamGeometryVisualisation::ConeBeamGeometryVisualisation(SharedImageSet& set)
		: m_set(&set)
		, m_frameCount(set.size())
	{
	}

	ConeBeamGeometryVisualisation::ConeBeamGeometryVisualisation(const ConeBeamGeometry& geometry, int frameCount)
		: m_legacy(&geometry)
		, m_frameCount(frameCount)
	{
	}

	ConeBeamGeometryVisualisation::~ConeBeamGeometryVisualisation() = default;

	void ConeBeamGeometryVisualisation::setRenderMode(RenderMode3d mode)
	{
		if (m_set)
		{
			if (auto* options = m_set->components().get<ConeBeamDisplayOptions>())
				options->p_renderMode3d.setValue(mode);
			m_renderMode = mode;
		}
		else
			m_renderMode = mode == ConeBeamDisplayOptions::Off ? ConeBeamDisplayOptions::Off : ConeBeamDisplayOptions::Trajectory;
	}

	ConeBeamDisplayOptions* ConeBeamGeometryVisualisation::displayOptions()
	{
		if (!m_set)
			return nullptr;
		if (auto* options = m_set->components().get<ConeBeamDisplayOptions>())
			return options;
		ConeBeamDisplayOptions& added = ConeBeamDisplayOptions::get(m_set->components(), *m_set);
		added.p_renderMode3d.setValue(m_renderMode);
		return &added;
	}

	std::optional<ConeBeamGeometryVisualisation::Parameters> ConeBeamGeometryVisualisation::parameters(bool addOptions) const
	{
		Parameters p;
		if (!m_set)
		{
			if (!m_legacy)
				return std::nullopt;
			p.legacy = m_legacy;
			p.frameCount = m_frameCount;
			p.renderSource = m_drawSources;
			p.mode = m_renderMode;
			return p;
		}
		p.frameCount = m_set->size();
		const ConeBeamMetadata* metadata = ConeBeamMetadata::get(*m_set);
		if (!metadata)
		{
			Log::log(Log::Error, kCategory, "Missing ConeBeamMetadata data component");
			return std::nullopt;
		}
		// Options added on the first draw take the mode that draw uses: a component of its own default
		// mode would switch the view from the trajectory to one frame on the next repaint, without
		// the user asking.
		const ConeBeamDisplayOptions* present = m_set->components().get<ConeBeamDisplayOptions>();
		if (!present && addOptions)
			present = const_cast<ConeBeamGeometryVisualisation*>(this)->displayOptions();
		const ConeBeamDisplayOptions defaults;
		const ConeBeamDisplayOptions& options = present ? *present : defaults;
		p.mode = present ? options.p_renderMode3d.value() : m_renderMode;
		p.renderSource = options.p_renderSource;
		p.sliceOpacity = options.p_sliceOpacity;
		if (metadata->usingLegacyGeometry())
		{
			p.legacy = &metadata->geometry();
			p.fanBeam = metadata->geometry().useFanBeam;
		}
		else
		{
			const auto* detector = DetectorPropertiesDataComponent::get(*m_set);
			p.fanBeam = detector && detector->p_curvature.value() == DetectorPropertiesDataComponent::FANFLAT;
		}
		return p;
	}

	void ConeBeamGeometryVisualisation::draw(GlView& view)
	{
		const std::optional<Parameters> p = parameters(true);
		if (!p)
			return;
		const DepthTestScope depthTest;
		std::vector<Eigen::Vector3d> vertices;
		std::vector<Eigen::Vector3f> colors;
		std::vector<Eigen::Vector3d> sources;
		vertices.reserve(size_t(std::max(m_frameCount, 0)) * 28);
		colors.reserve(vertices.capacity());
		sources.reserve(size_t(std::max(m_frameCount, 0)));

		const int focus = m_set ? m_set->focusIndex() : 0;
		const std::optional<Selection> selection = m_set ? std::optional<Selection>(m_set->selection()) : std::nullopt;
		const Selection* chosen = selection ? &*selection : nullptr;
		for (int i = 0; i < p->frameCount; ++i)
		{
			Eigen::Matrix4d M;
			bool isFocus = false;
			double width = 0, height = 0;
			const auto frame = setupProjection(m_set, p->legacy, p->frameCount, i, M, isFocus, width, height);
			if (M.hasNaN())
				continue;
			if (p->renderSource)
			{
				if (m_set)
				{
					// A frame whose geometry gives no ray has no source to show (never the origin).
					const auto rays = Utils::backproject(*m_set, i, {Eigen::Vector2d(0.0, 0.0)}, ImageMath::TextureCoordinates);
					if (!rays.empty() && rays.front().start().allFinite())
						sources.push_back(rays.front().start());
				}
				else
				{
					const Eigen::Vector4d eye = M.inverse() * Eigen::Vector4d(0.0, 0.0, 1.0, 0.0);
					if (eye.allFinite() && eye.w() != 0.0)
						sources.push_back(eye.head<3>() / eye.w());
				}
			}
			if (p->mode == ConeBeamDisplayOptions::Off || !shouldDrawFrame(i, focus, chosen, p->mode))
				continue;
			const bool image = m_set && drawsImage(i, focus, chosen, p->mode);
			const auto annotations = computeAnnotations(M, width, height, isFocus, p->fanBeam, frame);
			if (!annotations)
				continue;
			vertices.insert(vertices.end(), annotations->vertices.begin(), annotations->vertices.end());
			colors.insert(colors.end(), annotations->colors.begin(), annotations->colors.end());
			if (image)
				drawImage(view, i, width, M, *annotations, p->sliceOpacity);
		}
		m_lastLineVertices = vertices.size();
		m_lastSources = 0;
		if (vertices.empty())
			return;
		if (p->mode != ConeBeamDisplayOptions::Off && p->mode != ConeBeamDisplayOptions::Images)
		{
			if (!m_lineBuffer)
				m_lineBuffer = std::make_unique<GL::VertexBuffer>();
			const GL::FixedFunctionPipeline::VertexData<Eigen::Vector3d, float, Eigen::Vector3f> data{vertices, {}, colors};
			data.assign(*m_lineBuffer);
			GL::enableBlending(1);
			GL::drawVertexColors(*m_lineBuffer, GL_LINES, view.viewState());
			GL::disableBlending();
		}
		if (m_drawSources && !p->fanBeam && !sources.empty())
		{
			if (!m_sourceCloud)
				m_sourceCloud = std::make_unique<PointCloud>(sources, 0, 0, std::string());
			else
				m_sourceCloud->setPoints(sources);
			if (!m_sourceDrawable)
				m_sourceDrawable = std::make_unique<GlPointCloudRenderer>(*m_sourceCloud, false);
			m_sourceDrawable->setPointSize(5.0);
			m_sourceDrawable->draw(view);
			m_lastSources = sources.size();
		}
	}

	void ConeBeamGeometryVisualisation::drawImage(const GlView& view, int frame, double width, const Eigen::Matrix4d& M, const Annotations& annotations, double opacity)
	{
		std::shared_ptr<SharedImage> image = m_set->getShared(frame);
		if (!image)
			return;
		if (!m_sliceRenderer)
		{
			m_sliceRenderer = std::make_unique<GlSliceRendererImage>(false);
			m_sliceRenderer->setIgnoreOwnMatrix(true);
		}
		DisplayOptions2d options(m_set->components().getOrCreate<DisplayOptions2d>(*m_set));
		options.setAlpha(opacity);
		std::unique_ptr<SharedImageSet>& single = m_imageCache[image.get()];
		if (!single)
		{
			single = std::make_unique<SharedImageSet>();
			single->add(image);
		}
		showSlice(view, single.get(), options, width, annotations.detectorHeight, M, m_sliceRenderer.get(), annotations.quads);
	}

	Geometry::AlignedBox ConeBeamGeometryVisualisation::bounds() const
	{
		Geometry::AlignedBox box;
		const std::optional<Parameters> p = parameters(false);
		if (!p)
			return box;
		// Every frame, whichever the mode draws: a view fitted to the focus frame alone cuts the
		// other sources and detectors off, and a mode change would need a new fit.
		const std::vector<Eigen::Vector2d> corners{{0.0, 0.0}, {0.0, 1.0}, {1.0, 0.0}, {1.0, 1.0}};
		for (int i = 0; i < p->frameCount; ++i)
		{
			Eigen::Matrix4d M;
			bool isFocus = false;
			double width = 0, height = 0;
			setupProjection(m_set, p->legacy, p->frameCount, i, M, isFocus, width, height);
			// A frame without usable geometry would put NaN into the box.
			if (M.hasNaN())
				continue;
			if (m_set)
			{
				const auto rays = Utils::backproject(*m_set, i, corners, ImageMath::TextureCoordinates);
				for (const auto& ray : rays)
					if (ray.end().allFinite())
						box.extend(ray.end());
				if (!rays.empty() && rays.front().start().allFinite())
					box.extend(rays.front().start());
			}
			else
				for (const auto& c : corners)
				{
					Eigen::Vector3d source, point;
					if (ProjectiveGeometry::reproject(M, c, width, source, point))
					{
						box.extend(source);
						box.extend(point);
					}
				}
		}
		return box;
	}
}
