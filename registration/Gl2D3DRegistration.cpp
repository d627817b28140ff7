#include "registration/Gl2D3DRegistration.h"

#include "data/ConeBeamMetadata.h"
#include "data/GeometryGenerator.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gl/ImageTexture.h"
#include "host/lib/MemImage.h"
#include "host/lib/Mask.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImageSet.h"
#include "projectors/GlConeBeamForward.h"
#include "projectors/SequentialMotion.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kRegistrationCategory = "CT.Gl2D3DRegistration";

		bool hasVolumeFrames(const SharedImageSet& set)
		{
			const SharedImage* frame = set.get(0);
			return frame && frame->descriptor().slices > 1;
		}

		/// The 2 x 2 means of a shot's first channel (odd last rows and columns dropped), as a float
		/// image over the same extent; null for an image too small or without contents.
		std::unique_ptr<SharedImage> halved(SharedImage& shot)
		{
			const MemImage* mem = shot.mem();
			const ImageDescriptor& d = shot.descriptor();
			const int w = d.width / 2, h = d.height / 2;
			if (!mem || w < 1 || h < 1)
				return nullptr;
			auto out = std::make_unique<TypedImage<float>>(w, h, 1, 1);
			float* values = out->data();
#pragma omp parallel for schedule(static) if (std::int64_t(w) * h >= 256 * 256)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					double sum = 0.0;
					for (int j = 0; j < 2; ++j)
						for (int i = 0; i < 2; ++i)
							sum += mem->valueAt(mem->index(2 * x + i, 2 * y + j, 0));
					values[std::int64_t(y) * w + x] = float(sum / 4.0);
				}
			auto image = std::make_unique<SharedImage>(std::move(out));
			ImageDescriptor half = image->descriptor();
			half.spacing = Eigen::Vector3d(d.extent().x() / w, d.extent().y() / h, d.spacing.z());
			half.isMetric = d.isMetric;
			image->setDescriptor(half);
			image->setMatrixToWorld(shot.matrixToWorld());
			return image;
		}

		bool hasShotFrames(const SharedImageSet& set)
		{
			const SharedImage* frame = set.get(0);
			return frame && frame->descriptor().slices == 1 && ConeBeamMetadata::get(set);
		}
	}

	Gl2D3DRegistration::Gl2D3DRegistration(SharedImageSet* shots)
		: GeometryGeneratorOptimizingAlgorithm(shots)
		, m_shots(shots)
	{
		p_parameterMode.setAttribute("values", "Detector,Iso,Global");
		p_drrMode.setAttribute("values", "Full,Masked");
		p_parameterMode.setType(PropertiesDetail::ParamType(8));
		p_drrMode.setType(PropertiesDetail::ParamType(8));

		// Ignoring shift, scale and the metric flag: shots of one layout share one DRR.
		constexpr int layoutFlags = ImageDescriptor::IgnoreShiftScale | ImageDescriptor::IgnoreMetric;
		if (const SharedImage* first = m_shots->get(0))
			for (int i = 1; i < m_shots->size(); ++i)
				if (const SharedImage* shot = m_shots->get(i); shot && !shot->descriptor().isApprox(first->descriptor(), layoutFlags))
				{
					Log::log(Log::Info, kRegistrationCategory, "Enabling individual DRRs.");
					p_multipleDRRs.setValue(true);
					break;
				}

		auto measure = std::make_unique<SimilarityMeasureWrapper>(SimilarityMeasureWrapper::NormalizedCrossCorrelation);
		measure->setPatchSize(9, 1, 0);
		similarityMeasures.push_back(std::move(measure));

		if (legacy())
		{
			origGeometry = ConeBeamMetadata::get(*m_shots)->geometry();
			m_seqMotion = std::make_unique<SequentialMotion>(*m_shots);
		}
		else
			p_parameterMode.setAttribute("hidden", "true");
		m_drrs.resize(1);
		connectReactions();
	}

	Gl2D3DRegistration::Gl2D3DRegistration(SharedImageSet* shots, SharedImageSet* volume)
		: Gl2D3DRegistration(shots)
	{
		m_volume = volume;
		GL::Texture* texture = volume && volume->get(-1) ? GL::currentTexture(*volume->get(-1)) : nullptr;
		if (!texture)
		{
			Log::log(Log::Error, kRegistrationCategory, "The volume cannot be rendered on the GPU.");
			return;
		}
		m_ownedRenderer = std::make_unique<GlConeBeamForward>(*texture);
		m_renderer = m_ownedRenderer.get();
	}

	Gl2D3DRegistration::Gl2D3DRegistration(SharedImageSet* shots, GlConeBeamForward* renderer)
		: Gl2D3DRegistration(shots)
	{
		m_renderer = renderer;
	}

	Gl2D3DRegistration::~Gl2D3DRegistration()
	{
		// Slots that react to the removals below must not find DRRs to rebuild.
		m_beingDestroyed = true;
		disconnectAllSignals();
		std::vector<std::unique_ptr<SharedImageSet>> drrs = std::move(m_drrs);
		m_drrs.clear();
		for (const auto& drr : drrs)
			signalDrrRemoved.emitSignal(drr.get());
		drrs.clear();
	}

	bool Gl2D3DRegistration::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 2)
			return false;
		const auto sets = data.all<SharedImageSet>();
		SharedImageSet* shots = nullptr;
		// A sequence of shots first, a single shot otherwise; a set without frames has nothing to
		// register.
		for (SharedImageSet* set : sets)
			if (!shots && set->modality() == Data::Modality::Xray && set->size() > 1 && hasShotFrames(*set))
				shots = set;
		for (SharedImageSet* set : sets)
			if (!shots && set->modality() == Data::Modality::Xray && set->size() == 1 && hasShotFrames(*set))
				shots = set;
		SharedImageSet* volume = nullptr;
		for (SharedImageSet* set : sets)
			if (!volume && set != shots && set->modality() == Data::Modality::CT && hasVolumeFrames(*set))
				volume = set;
		if (!shots || !volume)
			return false;
		if (out)
			*out = new Gl2D3DRegistration(shots, volume);
		return true;
	}

	bool Gl2D3DRegistration::legacy() const
	{
		const auto* metadata = ConeBeamMetadata::get(*m_shots);
		return metadata && metadata->usingLegacyGeometry();
	}

	bool Gl2D3DRegistration::canMakeOptimizer() const
	{
		if (legacy())
			return true;
		// Per-frame geometry: only over a generator this registration chose and installed, so
		// that asking never logs a missing generator.
		const auto* metadata = ConeBeamMetadata::get(*m_shots);
		const auto* entry = metadata ? metadata->selectedGenerator() : nullptr;
		return p_generatorId.value() != "none" && entry && entry->get();
	}

	int Gl2D3DRegistration::focus() const { return m_shots->focusIndex(); }

	void Gl2D3DRegistration::connectReactions()
	{
		for (int i = 0; i < m_shots->size(); ++i)
			if (SharedImage* shot = m_shots->get(i))
				shot->signalDataChanged.connect(this, [this, i](const SharedImage*) {
					if (p_drrMode.value() != Masked && (i == focus() || p_multipleDRRs.value()))
						setDrrZeroMask(p_drrMask.value(), i);
				});
		// A new dimension needs a new optimiser; the next compute builds it.
		p_parameterMode.signalValueChanged.connect(this, [this] { m_optimizer.reset(); });
		p_multipleDRRs.signalValueChanged.connect(this, [this] { initDrr(); });
		p_drrMode.signalValueChanged.connect(this, [this] { setDrrZeroMask(p_drrMask.value(), -1); });
		p_drrMask.signalValueChanged.connect(this, [this] { setDrrZeroMask(p_drrMask.value(), -1); });
		p_projMask.signalValueChanged.connect(this, [this] { setDrrZeroMask(p_drrMask.value(), -1); });
	}

	double Gl2D3DRegistration::evaluate(int n, const double* x, double*)
	{
		double penalty = 1.0;
		if (x && n > 0)
		{
			auto* metadata = ConeBeamMetadata::get(*m_shots);
			if (metadata && metadata->usingLegacyGeometry())
			{
				ConeBeamGeometry& g = metadata->geometry();
				switch (p_parameterMode.value())
				{
				case Detector: g.framePars.setDetPars(focus(), x, std::min(n, 6)); break;
				case Iso:
					if (n >= 6)
						g.framePars.setIsoMatrix(focus(), Pose::eulerToMat(x));
					break;
				case Global:
					if (x != &g.par(0))
						for (int k = 0; k < std::min(n, ConeBeamParameters::numPars()); ++k)
							g.par(k) = x[k];
					break;
				}
			}
			else if (metadata && parameterWrapper())
				parameterWrapper()->deserialize(x);
			if (m_posePenalty)
				penalty = m_posePenalty(n, x);
		}
		return evaluate() * penalty;
	}

	double Gl2D3DRegistration::evaluate()
	{
		if (m_beingDestroyed)
			return 0.0;
		initDrr();
		const Selection& selection = m_shots->selection();
		const int first = selection.empty() ? 0 : selection.first();
		const int last = selection.empty() ? m_shots->size() - 1 : selection.last();
		const int focusIndex = focus();
		double sum = 0.0;
		int count = 0;
		bool focusSeen = false;
		for (int i = first; i <= last && i < m_shots->size(); ++i)
		{
			if (!selection.isSelected(i, Selection::NoneSelectsAll))
				continue;
			++count;
			if (i == focusIndex)
				focusSeen = true;
			else
				sum += shotSimilarity(i);
		}
		if (focusSeen)
			sum += shotSimilarity(-1);
		if (count == 0)
		{
			// No shot, no cost: a failed evaluation rather than 0 / 0.
			Log::log(Log::Error, kRegistrationCategory, "No shot to compare with a DRR");
			return std::numeric_limits<double>::quiet_NaN();
		}
		return sum / count;
	}

	double Gl2D3DRegistration::shotSimilarity(int s)
	{
		if (p_drrMode.value() == Full)
			setDrrZeroMask(p_drrMask.value(), s);
		const int shot = s < 0 ? focus() : s;
		const int m = p_multipleDRRs.value() ? shot : 0;
		if (m < 0 || m >= int(similarityMeasures.size()) || !similarityMeasures[size_t(m)])
			return std::numeric_limits<double>::quiet_NaN();
		SimilarityMeasureWrapper& measure = *similarityMeasures[size_t(m)];
		computeDrr(s);
		if (p_multipleDRRs.value())
		{
			SharedImageSet* set = drr(s);
			if (!set || !measure.setImage1(set->get(-1), set->mask(-1)))
				Log::log(Log::Error, kRegistrationCategory, "Unable to set image 1 in similarity measure");
		}
		SharedImage* shotImage = m_shots->get(s);
		std::shared_ptr<const Mask> shotMask = m_shots->mask(s);
		std::unique_ptr<SharedImage> half;
		if (p_halfResolution.value() && shotImage)
		{
			// The measure compares images of one size: the shot is halved as its DRR is.
			half = halved(*shotImage);
			shotImage = half.get();
			if (shotMask && shotImage)
				shotMask = std::shared_ptr<const Mask>(shotMask->resizedMask(shotImage->descriptor().dimensions()));
		}
		if (!measure.setImage2(shotImage, shotMask))
			Log::log(Log::Error, kRegistrationCategory, "Unable to set image 2 in similarity measure");
		// The measure keeps reading its halved shot until the next one replaces it.
		if (half && measure.image2() == half.get())
			m_halfShots[&measure] = std::move(half);
		SharedImage* weight = nullptr;
		if (weightImages.size() == 1)
			weight = weightImages[0];
		else if (shot >= 0 && shot < int(weightImages.size()))
			weight = weightImages[size_t(shot)];
		measure.setWeightImage(weight);
		if (s == -1 && m_similarityImage)
			if (auto* local = dynamic_cast<SimilarityMeasureLNCC_GL*>(measure.measure()))
				if (std::unique_ptr<SharedImage> perPixel = local->computePerPixel())
				{
					if (m_similarityImage->empty())
						m_similarityImage->add(std::shared_ptr<SharedImage>(std::move(perPixel)));
					else
						m_similarityImage->replace(0, std::shared_ptr<SharedImage>(std::move(perPixel)));
				}
		return measure.compute();
	}

	void Gl2D3DRegistration::reset()
	{
		// Shots that were per-frame at construction have no geometry of their own to go back to.
		if (!m_seqMotion)
			return;
		if (auto* metadata = ConeBeamMetadata::get(*m_shots))
			metadata->geometry() = origGeometry;
	}

	void Gl2D3DRegistration::resetOrigParams()
	{
		if (const auto* metadata = ConeBeamMetadata::get(*m_shots))
			origGeometry = metadata->geometry();
	}

	void Gl2D3DRegistration::setLocalSimilarityImage(bool on)
	{
		if (on && !m_similarityImage)
			m_similarityImage = std::make_unique<SharedImageSet>();
		else if (!on)
			m_similarityImage.reset();
	}

	void Gl2D3DRegistration::setWeightImages(const std::vector<SharedImage*>& images)
	{
		weightImages = images;
		signalWeightsChanged.emitSignal();
	}

	void Gl2D3DRegistration::similarityMeasureChanged() const
	{
		Properties settings;
		similarityMeasures.front()->configuration(&settings);
		for (size_t k = 1; k < similarityMeasures.size(); ++k)
			if (similarityMeasures[k])
				similarityMeasures[k]->configure(&settings);
		signalParametersChanged.emitSignal();
	}

	void Gl2D3DRegistration::resetInternalSimilarityImage2()
	{
		for (auto& measure : similarityMeasures)
			if (measure && measure->image2())
			{
				SharedImage* image = measure->image2();
				// The shot's mask may have changed with its pixels: take it anew from the shot.
				std::shared_ptr<const Mask> mask;
				for (int i = 0; i < m_shots->size(); ++i)
					if (m_shots->get(i) == image)
						mask = m_shots->mask(i);
				measure->clearImage2();
				measure->setImage2(image, mask);
			}
	}

	void Gl2D3DRegistration::configure(const Properties* p)
	{
		if (!p)
			return;
		{
			SignalBlocker block(signalParametersChanged);
			// The optimiser's settings are taken before a run has built the optimiser: the default
			// one of the mode this configuration leaves is made to hold them.
			if (!m_optimizer && p->subProperties("Optimizer"))
			{
				Algorithm::configure(p);
				if (canMakeOptimizer())
					m_optimizer = createDefaultOptimizer();
			}
			OptimizingAlgorithm::configure(p);
			const Properties* block2 = p->subProperties("similarityMeasure");
			for (auto& measure : similarityMeasures)
				if (measure)
					measure->configure(block2);
		}
		signalParametersChanged.emitSignal();
	}

	void Gl2D3DRegistration::configuration(Properties* p) const
	{
		if (!p)
			return;
		OptimizingAlgorithm::configuration(p);
		// Until a run builds it, the optimiser's settings are those of the default one it will get.
		if (!m_optimizer && canMakeOptimizer())
			if (std::shared_ptr<Optimizer> made = createDefaultOptimizer())
				made->configuration(p->subProperties("Optimizer", true));
		if (Properties* optimizer = p->subProperties("Optimizer", false))
		{
			// A run always maximises the similarity: a given direction would be dropped.
			optimizer->removeParam("minimize");
			auto attributes = optimizer->attributes();
			attributes.emplace_back("hidden", "true");
			optimizer->setAttributes(std::move(attributes));
		}
		similarityMeasures.front()->configuration(p->addSubProperties("similarityMeasure"));
	}
}
