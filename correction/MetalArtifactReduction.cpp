#include "correction/MetalArtifactReduction.h"

#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/gl/GlExplicitMask.h"
#include "host/gl/GlSmoothingFilter.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/Texture.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/MemImage.h"
#include "host/lib/MorphologicalOperationsAlgorithm.h"
#include "host/lib/Progress.h"
#include "host/lib/Selection.h"
#include "host/lib/SharedImageSet.h"
#include "imagemath/ImageMath.h"
#include "operators/LinearOperator.h"
#include "operators/OutputUpdate.h"
#include "solvers/Functional.h"
#include "solvers/OptimizationProblem.h"

#include <epoxy/gl.h>

#include <chrono>
#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.MetalArtifactReduction";
		constexpr const char* shaderName = "KestrionCT/ProjectionMARInpainting.frag";

		void error(const std::string& message) { Log::log(Log::Error, logCategory, message); }

		/// Dilation that widens the trace before the blend band is chosen.
		constexpr int blendBandSize = 10;

		using Clock = std::chrono::steady_clock;
		double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

		int currentIndex(const SharedImageSet& set)
		{
			const SharedImage* current = set.get(-1);
			for (int i = 0; i < set.size(); ++i)
				if (set.get(i) == current)
					return i;
			return -1;
		}

		bool sameGrid(const SharedImage& a, const SharedImage& b)
		{
			const ImageDescriptor& da = a.descriptor();
			const ImageDescriptor& db = b.descriptor();
			return da.dimensions() == db.dimensions() && da.spacing.isApprox(db.spacing, 1e-6) && a.matrixToWorld().isApprox(b.matrixToWorld(), 1e-6);
		}

		/// Metal on a face of the volume most likely goes on beyond it, where it is not found, and
		/// its shadow stays in the projections: the user is told (the run goes on).
		void warnOfMetalAtTheBorder(const SharedImageSet& volume, double threshold)
		{
			const SharedImage* current = volume.get(-1);
			const MemImage* v = current ? current->mem() : nullptr;
			if (!v)
				return;
			const int w = v->width(), h = v->height(), s = v->slices();
			std::int64_t count = 0;
			for (int z = 0; z < s; ++z)
				for (int y = 0; y < h; ++y)
				{
					const bool face = z == 0 || z == s - 1 || y == 0 || y == h - 1;
					for (int x = 0; x < w; x += face ? 1 : std::max(1, w - 1))
						count += v->valueAt(v->index(x, y, z)) > threshold;
				}
			if (count > 0)
				Log::log(Log::Warning, logCategory,
				         "Metal reaches the border of the reconstruction volume (" + std::to_string(count) +
				             " voxels above metalThreshold on its faces): metal beyond it is not found and keeps its shadow; enlarge the volume of "
				             "reconAlgorithm");
		}

		/// The mask's image into a one-frame working set (morphology runs on sets) and back.
		void copyMask(const ExplicitMask& mask, SharedImage& frame)
		{
			auto* target = TypedImage<std::uint8_t>::cast(frame.mem());
			std::copy(mask.image().data(), mask.image().data() + mask.image().elementCount(), target->data());
			frame.setDirtyMem();
		}
		void copyMask(const SharedImage& frame, ExplicitMask& mask)
		{
			const auto* source = TypedImage<std::uint8_t>::cast(frame.mem());
			std::copy(source->data(), source->data() + source->elementCount(), mask.image().data());
		}
	}

	MetalArtifactReduction::MetalArtifactReduction(SharedImageSet& projections, SharedImageSet* prior)
		: AlgorithmReconstructionDecorator<Algorithm>(projections)
		, m_prior(prior)
	{
	}

	MetalArtifactReduction::~MetalArtifactReduction()
	{
		m_projectionMasks.reset();
		m_corrected.reset();
		m_reconstruction.reset();
	}

	bool MetalArtifactReduction::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() < 1 || data.size() > 2)
			return false;
		SharedImageSet* projections = nullptr;
		SharedImageSet* volume = nullptr;
		for (Data* d : data)
		{
			auto* set = dynamic_cast<SharedImageSet*>(d);
			if (!set)
				return false;
			if (!projections && set->modality() == Data::Modality::Xray && Utils::isConeBeamData(*set))
				projections = set;
			else if (!volume && set->modality() == Data::Modality::CT && !set->empty())
				volume = set;
		}
		if (!projections || (data.size() == 2 && !volume))
			return false;
		// Without frames there is nothing to reconstruct; frames of other sizes than the current
		// one do not fit the trace mask and the work frame, which take its size.
		if (projections->empty())
			return false;
		const Eigen::Vector3i size = projections->get(-1)->descriptor().dimensions();
		for (int i = 0; i < projections->size(); ++i)
			if (projections->get(i)->descriptor().dimensions() != size)
				return false;
		if (out)
			*out = new MetalArtifactReduction(*projections, volume);
		return true;
	}

	void MetalArtifactReduction::compute()
	{
		Progress::Task task(progress(), "Metal artifact reduction...", m_projections.size());
		m_status = Error;
		m_timings = {};
		const double threshold = p_metalThreshold.value();
		if (threshold == 0.0)
		{
			if (Log::isAccepted(Log::Error, logCategory))
				error("The threshold is not manually specified");
			return;
		}
		ReconstructionAlgorithm* recon = getReconAlgorithm();
		if (!recon)
		{
			error("Invalid cone-beam data configuration");
			return;
		}
		auto start = Clock::now();
		recon->compute();
		m_timings.reconstruction = since(start);
		m_projectionMasks.reset();
		m_reconstruction.reset();
		if (task.wasCancelled())
		{
			m_status = Cancelled;
			return;
		}
		if (recon->status() != Success || !recon->reconstruction() || recon->reconstruction()->empty())
		{
			error("The reconstruction failed");
			dropOutputs();
			return;
		}
		m_reconstruction = recon->reconstruction()->clone();
		const SharedImageSet& metalSource = m_prior ? *m_prior : *m_reconstruction;
		if (m_prior && (m_prior->empty() || !sameGrid(*m_prior->get(-1), *m_reconstruction->get(-1))))
		{
			// Every expression below is evaluated on the reconstruction's grid.
			error("The prior volume does not lie on the reconstruction's grid");
			dropOutputs();
			m_status = Unusable;
			return;
		}
		warnOfMetalAtTheBorder(metalSource, threshold);
		auto metal = ImageMath::ConstSetLeaf(&metalSource, false, ImageMath::Nearest, ImageMath::ClampToEdge, {0, 0, 0, 0}) > threshold;

		SharedImageSet* working = &m_projections;
		if (!p_inPlace.value())
		{
			m_corrected = m_projections.clone();
			m_corrected->setName("Projections with the metal traces inpainted");
			working = m_corrected.get();
		}
		const int loop = inpaint(task, *working, *m_reconstruction, ImageMath::internal::PolyWrapper<decltype(metal)>(metal));
		if (loop == Error)
		{
			dropOutputs();
			return;
		}

		// The metal mask of the reconstruction, also after a cancel.
		const int index = currentIndex(*m_reconstruction);
		auto indicator = detail::cloneContainer(*m_reconstruction, PixelType::Float);
		if (!indicator || index < 0 || !ImageMath::SetLeaf(*indicator).assign(1.0 - ImageMath::select(metal, 1.0, 0.0)))
		{
			error("The metal mask of the reconstruction cannot be made");
			dropOutputs();
			return;
		}
		const MemImage* values = indicator->get(index)->mem();
		auto mask = std::make_shared<ExplicitMask>(values->descriptor().dimensions(), std::uint8_t(1));
		std::uint8_t* m = mask->image().data();
		for (std::int64_t k = 0; k < mask->image().elementCount(); ++k)
			m[k] = values->valueAt(k) > 0.5 ? 1 : 0;
		m_reconstruction->setMask(index, mask);
		m_reconstruction->setName("Reconstruction with its metal masked");
		m_status = loop;
	}

	int MetalArtifactReduction::inpaint(Progress::Task& task, SharedImageSet& working, const SharedImageSet& domain, const ImageMath::ExprBase& metal)
	{
		ReconstructionAlgorithm* recon = getReconAlgorithm();
		OptimizationProblem* problem = recon->problem();
		const Functional* dataTerm = problem ? problem->dataTerm() : nullptr;
		const LinearResidual* residual = dataTerm ? dataTerm->residual() : nullptr;
		const LinearOperator* A = residual ? residual->A() : nullptr;
		const SharedImageSet* b = residual ? residual->b() : nullptr;
		if (!A || !b)
		{
			error("The reconstruction has no forward projector");
			return Error;
		}
		const int n = m_projections.size();
		auto work = m_projections.get(-1)->clone();
		const Eigen::Vector3i size = work->descriptor().dimensions();
		auto trace = std::make_shared<ExplicitMask>(size, std::uint8_t(0));

		SharedImageSet maskSet;
		maskSet.add(std::make_shared<SharedImage>(ImageDescriptor(PixelType::UByte, size.x(), size.y(), size.z(), 1)));
		MorphologicalOperationsAlgorithm close(maskSet);
		close.setInPlace(true);
		close.setOperation(MorphologicalOperationsAlgorithm::Closing);
		MorphologicalOperationsAlgorithm dilate(maskSet);
		// The trace itself is widened: what follows reads the dilated mask.
		dilate.setInPlace(true);
		dilate.setOperation(MorphologicalOperationsAlgorithm::Dilation);

		auto glMask = GlExplicitMask::create(*trace);
		const GL::ImageProgram prototype(shaderName, "");
		auto maskInclude = glMask ? glMask->createMultiInclude("mask") : nullptr;
		auto program = maskInclude ? prototype.compileVariant({maskInclude.get()}, "") : nullptr;
		if (!program)
		{
			error("The inpainting pass does not build");
			return Error;
		}
		GlSmoothingFilter smoothing(nullptr, p_gaussianKernelSize.value(), -1.0);
		smoothing.prepareForMasking(trace.get());

		m_projectionMasks = detail::cloneContainer(m_projections, PixelType::Float);
		if (m_projectionMasks)
			m_projectionMasks->setName("Metal traces");
		detail::SparseSharedImageSet sparse = detail::createSparseSharedImageSetContainer(*b, 1, PixelType::Float);
		if (!m_projectionMasks || !sparse.container)
			return Error;

		for (int i = 0; i < n; ++i)
		{
			task.setCurrentStep(i);
			if (task.wasCancelled())
				return Cancelled;
			++m_timings.frames;
			sparse.container->setSelection(Selection(std::vector<int>{i}));
			detail::updateSparseSharedImageSet(sparse);
			auto start = Clock::now();
			if (A->apply(metal, domain, *sparse.container) != CT::Status::Success)
			{
				error("The forward projection of the metal failed");
				return Error;
			}
			const MemImage* projected = sparse.container->get(i)->mem();
			m_timings.forwardProjection += since(start);

			const std::shared_ptr<const Mask> previous = working.mask(i);
			working.setMask(i, trace);
			std::uint8_t* m = trace->image().data();
			const std::int64_t count = trace->image().elementCount();
			MemImage* maskFrame = m_projectionMasks->get(i)->mem();
			for (std::int64_t k = 0; k < count; ++k)
			{
				m[k] = projected->valueAt(k) > 0.0 ? 1 : 0;
				maskFrame->setValueAt(k, m[k]);
			}
			m_projectionMasks->get(i)->setDirtyMem();

			start = Clock::now();
			copyMask(*trace, *maskSet.get(0));
			close.setOperationSize(p_morphologicalOpSize.value());
			close.compute();
			dilate.setOperationSize(p_morphologicalOpSize.value());
			dilate.compute();
			copyMask(*maskSet.get(0), *trace);
			m_timings.morphology += since(start);

			start = Clock::now();
			GL::Texture* frame = GL::currentTexture(*working.get(i));
			auto target = frame ? GL::Texture::createOverwritten(frame->descriptor()) : nullptr;
			if (!target || !glMask->update(*trace))
			{
				error("The projection cannot be inpainted on the GPU");
				return Error;
			}
			program->enable();
			program->program().setArgument("u_step", Eigen::Vector3d(1.0 / size.x(), 1.0 / size.y(), 1.0 / size.z()));
			program->bindImage("u_texIn", *frame);
			maskInclude->setIncludeArguments(program->program());
			const bool drawn = program->compute(*target);
			program->unbindImages(true);
			program->disable();
			if (!drawn)
			{
				error("The projection cannot be inpainted on the GPU");
				return Error;
			}
			// The pass wrote a second texture, so that no draw reads the texture it writes.
			glCopyImageSubData(target->id(), target->target(), 0, 0, 0, 0, frame->id(), frame->target(), 0, 0, 0, 0, size.x(), size.y(), size.z());
			working.get(i)->setDirtyGl();
			m_timings.inpainting += since(start);

			start = Clock::now();
			copyMask(*trace, *maskSet.get(0));
			dilate.setOperationSize(blendBandSize);
			dilate.compute();
			copyMask(*maskSet.get(0), *trace);
			// 1 inside the widened trace (smoothed), 4 outside (kept).
			for (std::int64_t k = 0; k < count; ++k)
				m[k] = std::uint8_t((1.0 - m[k]) * 4.0 + m[k]);
			GL::Texture* workTexture = GL::currentTexture(*work);
			if (!workTexture)
				return Error;
			glCopyImageSubData(frame->id(), frame->target(), 0, 0, 0, 0, workTexture->id(), workTexture->target(), 0, 0, 0, 0, size.x(), size.y(), size.z());
			work->setDirtyGl();
			smoothing.compute(*work, *working.get(i));
			working.setMask(i, previous);
			m_timings.smoothing += since(start);
			if (smoothing.status() != Success)
			{
				error("The inpainted projection cannot be smoothed");
				return Error;
			}
		}
		task.setCurrentStep(n);
		return Success;
	}

	void MetalArtifactReduction::dropOutputs()
	{
		// A half-made result (a reconstruction copy without its metal mask, partly inpainted
		// frames) must not be handed over as if the run had produced it.
		m_reconstruction.reset();
		m_corrected.reset();
		m_projectionMasks.reset();
	}

	OwningDataList MetalArtifactReduction::takeOutput()
	{
		OwningDataList list;
		if (m_reconstruction)
			list.add(std::move(m_reconstruction));
		if (m_corrected)
			list.add(std::move(m_corrected));
		if (m_projectionMasks && p_outputProjectionMasks.value())
			list.add(std::move(m_projectionMasks));
		return list;
	}
}
