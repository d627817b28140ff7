// The DRR side of the registration: the DRR list, rendering and the DRRs' masks.
#include "data/ConeBeamMetadata.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "data/PerFrameGeometry.h"
#include "host/core/Log.h"
#include "host/gl/ImageTexture.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/SharedImageSet.h"
#include "host/seg/IntensityMask.h"
#include "projectors/GlConeBeamForward.h"
#include "registration/DrrZeroMask.h"
#include "registration/Gl2D3DRegistration.h"

#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		/// The identity within 1e-12, relative on the diagonal.
		bool isIdentity(const Eigen::Matrix4d& m)
		{
			for (int r = 0; r < 4; ++r)
				for (int c = 0; c < 4; ++c)
				{
					const double d = m(r, c);
					if (r == c ? std::abs(d - 1.0) > 1e-12 * std::min(std::abs(d), 1.0) : std::abs(d) > 1e-12)
						return false;
				}
			return true;
		}

		void setMaskOfAllFrames(SharedImageSet& set, const std::shared_ptr<const Mask>& mask)
		{
			for (int f = 0; f < set.size(); ++f)
				set.setMask(f, mask);
		}
	}

	SharedImageSet* Gl2D3DRegistration::drr(int i) const
	{
		if (m_drrs.empty())
			return nullptr;
		if (!p_multipleDRRs.value())
			return m_drrs.front().get();
		if (i == -1)
			i = focus();
		// Another shot's DRR would be compared with this shot: an index without DRR has none.
		if (i < 0 || i >= int(m_drrs.size()))
			return nullptr;
		return m_drrs[size_t(i)].get();
	}

	void Gl2D3DRegistration::initDrr()
	{
		if (m_beingDestroyed)
			return;
		const size_t wanted = p_multipleDRRs.value() ? size_t(std::max(m_shots->size(), 0)) : 1;
		std::vector<std::unique_ptr<SharedImageSet>> removed;
		for (size_t k = wanted; k < m_drrs.size(); ++k)
		{
			if (k < similarityMeasures.size() && similarityMeasures[k])
				similarityMeasures[k]->clearImage1();
			removed.push_back(std::move(m_drrs[k]));
		}
		if (m_drrs.size() > wanted)
			m_drrs.resize(wanted);
		for (const auto& set : removed)
			signalDrrRemoved.emitSignal(set.get());
		removed.clear();
		m_drrs.resize(wanted);
		// Measure 0 is the template of the others and always stays.
		similarityMeasures.resize(std::max<size_t>(wanted, 1));

		for (size_t i = 0; i < m_drrs.size(); ++i)
		{
			const auto* metadata = ConeBeamMetadata::get(*m_shots);
			if (m_renderer && metadata)
			{
				m_renderer->scale = metadata->p_globalScaling.value();
				m_renderer->i0 = metadata->p_i0.value();
			}
			const SharedImage* reference = p_multipleDRRs.value() ? m_shots->get(int(i)) : m_shots->get(-1);
			if (!reference)
				continue;
			const int divisor = p_halfResolution.value() ? 2 : 1;
			const ImageDescriptor& rd = reference->descriptor();
			const int w = rd.width / divisor, h = rd.height / divisor, channels = rd.channels;
			bool needImage1 = !similarityMeasures[i] || !similarityMeasures[i]->image1() || !m_drrs[i];
			const SharedImage* current = m_drrs[i] ? m_drrs[i]->get(0) : nullptr;
			const bool fits = current && current->descriptor().width == w && current->descriptor().height == h && current->descriptor().channels == channels;
			if (!fits)
			{
				if (m_drrs[i])
				{
					if (similarityMeasures[i] && similarityMeasures[i]->image1() == current)
						similarityMeasures[i]->clearImage1();
					signalDrrRemoved.emitSignal(m_drrs[i].get());
					m_drrs[i].reset();
				}
				needImage1 = true;
				createDrr(int(i));
				if (!m_drrs[i])
					continue;
				setDrrZeroMask(p_drrMask.value(), p_multipleDRRs.value() ? int(i) : -1);
			}
			if (needImage1)
			{
				if (!similarityMeasures[i])
				{
					similarityMeasures[i] = std::make_unique<SimilarityMeasureWrapper>(similarityMeasures.front()->mode());
					Properties settings;
					similarityMeasures.front()->configuration(&settings);
					similarityMeasures[i]->configure(&settings);
				}
				refreshImage1(int(i));
			}
		}
	}

	void Gl2D3DRegistration::createDrr(int i)
	{
		const SharedImage* reference = p_multipleDRRs.value() ? m_shots->get(i) : m_shots->get(-1);
		if (!reference)
			return;
		const ImageDescriptor& rd = reference->descriptor();
		const int divisor = p_halfResolution.value() ? 2 : 1;
		const int w = rd.width / divisor, h = rd.height / divisor;
		if (w < 1 || h < 1)
		{
			Log::log(Log::Error, "CT.Gl2D3DRegistration", "The shot is too small for a DRR");
			return;
		}
		auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelType::Float, w, h, 1, rd.channels));
		ImageDescriptor d = image->descriptor();
		// The DRR covers the shot's detector whatever its resolution.
		const Eigen::Vector3d extent = rd.extent();
		d.spacing = Eigen::Vector3d(extent.x() / w, extent.y() / h, rd.spacing.z());
		d.isMetric = rd.isMetric;
		image->setDescriptor(d);
		image->setMatrixToWorld(reference->matrixToWorld());
		auto set = std::make_unique<SharedImageSet>();
		set->add(image);
		set->setModality(Data::Modality::Xray);
		bool topDown = true;
		if (m_shots->properties().param("topDown", topDown))
			set->properties().setParam("topDown", topDown);
		m_drrs[size_t(i)] = std::move(set);
	}

	void Gl2D3DRegistration::refreshImage1(int k)
	{
		if (k < 0 || k >= int(similarityMeasures.size()) || !similarityMeasures[size_t(k)] || k >= int(m_drrs.size()) || !m_drrs[size_t(k)])
			return;
		SimilarityMeasureWrapper& measure = *similarityMeasures[size_t(k)];
		SharedImageSet& set = *m_drrs[size_t(k)];
		measure.clearImage1();
		// A shot of another size stays image 2 until the next comparison sets the right one.
		if (!measure.setImage1(set.get(0), set.mask(0)))
		{
			measure.clearImage2();
			measure.setImage1(set.get(0), set.mask(0));
		}
	}

	SharedImage* Gl2D3DRegistration::maskImageFor(int shot)
	{
		std::shared_ptr<const Mask> mask = m_shots->mask(shot);
		const SharedImage* frame = m_shots->get(shot);
		if (!mask || !frame)
			return nullptr;
		if (mask != m_renderMask || !m_renderMaskImage)
		{
			m_renderMaskImage.reset();
			m_renderMask = mask;
			std::unique_ptr<ExplicitMask> pixels = mask->createExplicitMask(*frame);
			if (!pixels)
			{
				Log::log(Log::Warning, "CT.Gl2D3DRegistration", "The shot's mask does not fit the shot and is not used.");
				return nullptr;
			}
			auto image = std::make_unique<TypedImage<float>>(pixels->image().width(), pixels->image().height(), 1, 1);
			for (std::int64_t n = 0; n < image->elementCount(); ++n)
				image->data()[n] = pixels->image().data()[n] ? 1.0f : 0.0f;
			m_renderMaskImage = std::make_unique<SharedImage>(std::move(image));
		}
		return m_renderMaskImage.get();
	}

	SharedImageSet* Gl2D3DRegistration::computeDrr(int i)
	{
		if (i == -1)
			i = focus();
		SharedImageSet* set = drr(i);
		if (!m_renderer || !set || !set->get(0) || i < 0 || i >= m_shots->size())
			return nullptr;
		if (m_volume && m_volume->get(-1))
			if (GL::Texture* volume = GL::currentTexture(*m_volume->get(-1)))
				m_renderer->setVolume(volume);
		Eigen::Matrix4d P = GeometryUtils::matrixGlToImageTopLeft(*m_shots, i);
		if (p_useVolumeMatrix.value() && m_volume)
		{
			// The volume's data matrix maps world to its image coordinates; the renderer needs the
			// way back.
			const Eigen::Matrix4d M = m_volume->matrixFromWorld();
			if (!isIdentity(M))
				P = P * M.inverse();
		}
		GL::Texture* maskImage = nullptr;
		if (p_drrMode.value() == Masked)
			if (SharedImage* mask = maskImageFor(i))
				maskImage = GL::currentTexture(*mask);
		if (const auto* metadata = ConeBeamMetadata::get(*m_shots))
		{
			const ConeBeamGeometry& g = metadata->geometry();
			if (metadata->usingLegacyGeometry())
			{
				if (g.useFanBeam)
					m_renderer->setUseFanBeam(true, g.detSizeY);
			}
			else if (const auto* detector = DetectorPropertiesDataComponent::get(*m_shots);
			         detector && detector->p_curvature.value() == DetectorPropertiesDataComponent::FANFLAT)
				m_renderer->setUseFanBeam(g.useFanBeam, g.detSizeY);
		}
		SharedImage& image = *set->get(0);
		GL::Texture* output = GL::currentTexture(image);
		if (!output)
			return nullptr;
		m_renderer->compute(output, P, nullptr, maskImage);
		image.setDirtyGl();
		return set;
	}

	SharedImageSet* Gl2D3DRegistration::computeDrr(int i, const Eigen::Matrix4d& iso, bool opposite)
	{
		auto* metadata = ConeBeamMetadata::get(*m_shots);
		if (!metadata || !m_renderer || !drr(i))
			return nullptr;
		ConeBeamGeometry& g = metadata->geometry();
		const Eigen::Matrix4d saved = g.isoMatrix();
		g.setIsoMatrix(iso);
		if (opposite)
		{
			m_renderer->scale = metadata->p_globalScaling.value();
			m_renderer->i0 = metadata->p_i0.value() > 0.0 ? 0.0 : 1.0;
			computeDrr(i);
			m_renderer->scale = metadata->p_globalScaling.value();
			m_renderer->i0 = metadata->p_i0.value();
		}
		else
			computeDrr(i);
		g.setIsoMatrix(saved);
		return drr(i);
	}

	void Gl2D3DRegistration::setDrrZeroMask(bool enable, int i)
	{
		for (int k = 0; k < int(m_drrs.size()); ++k)
		{
			if (p_multipleDRRs.value() && !(k == i || (i == -1 && k == focus())))
				continue;
			if (!m_drrs[size_t(k)])
				continue;
			SharedImageSet& set = *m_drrs[size_t(k)];
			if (!p_drrMask.value())
				setMaskOfAllFrames(set, nullptr);
			else
			{
				std::shared_ptr<const Mask> shotMask = p_projMask.value() ? m_shots->mask(i) : nullptr;
				if (shotMask && p_drrMode.value() == Full)
				{
					const SharedImage* shot = m_shots->get(i);
					const PixelType type = shot ? shot->descriptor().pixelType : PixelType(0);
					const bool same = isProjectionZeroMask(set.mask(0).get(), type, shotMask.get());
					if (!same)
						if (std::shared_ptr<const Mask> zero = makeProjectionZeroMask(type, shotMask))
							setMaskOfAllFrames(set, zero);
				}
				else
					setMaskOfAllFrames(set, std::make_shared<IntensityMask>(PixelType::Float, 0.0));
			}
			refreshImage1(k);
		}
		p_drrMask.setValue(enable);
	}
}
