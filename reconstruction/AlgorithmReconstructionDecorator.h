#pragma once
// Gives another algorithm an embedded reconstruction of its projection set, preset to least
// squares with the FDK solver in windows of 100 frames, and saved inside the owner's settings
// under the hidden block "reconAlgorithm". The owner reconstructs through getReconAlgorithm() and
// reads its volume; compute is the owner's.
//
// An empty projection set, or one without cone-beam metadata, logs "Invalid cone-beam data
// configuration" and embeds nothing. The owner does not survive the deletion of the embedded
// reconstruction's volume or of the projections.
#include "data/ConeBeamMetadata.h"
#include "frame/sdk/SubProperty.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"
#include "reconstruction/FDK.h"
#include "reconstruction/ReconstructionAlgorithm.h"

#include <memory>

namespace Kestrion::CT
{
	class AlgorithmReconstructionDecoratorInterface
	{
	public:
		virtual ~AlgorithmReconstructionDecoratorInterface() = default;
		/// The embedded reconstruction; null when the projection set was empty.
		virtual ReconstructionAlgorithm* getReconAlgorithm() = 0;
	};

	template <class Base>
	class AlgorithmReconstructionDecorator : public Base, public AlgorithmReconstructionDecoratorInterface
	{
	public:
		/// `projections` must outlive the decorator.
		explicit AlgorithmReconstructionDecorator(SharedImageSet& projections)
			: m_projections(projections)
		{
			if (projections.empty() || !ConeBeamMetadata::get(projections))
			{
				Log::log(Log::Error, "", "Invalid cone-beam data configuration");
				return;
			}
			m_reconAlgorithm.setValue(std::make_unique<ReconstructionAlgorithm>(projections));
			m_reconAlgorithm->p_problem.setValue(std::string("LeastSquaresProblem"));
			m_reconAlgorithm->p_solver.setValue(std::string(FDK::factoryName));
			if (auto* fdk = dynamic_cast<FDK*>(m_reconAlgorithm->solver()))
				fdk->p_subsetSize.setValue(100);
		}
		/// The decorator owns the projection set.
		explicit AlgorithmReconstructionDecorator(std::unique_ptr<SharedImageSet> projections)
			: AlgorithmReconstructionDecorator(*projections)
		{
			m_ownedProjections = std::move(projections);
		}
		~AlgorithmReconstructionDecorator() override
		{
			// The embedded reconstruction refers to the projections.
			m_reconAlgorithm.setValue(nullptr);
		}

		ReconstructionAlgorithm* getReconAlgorithm() override { return m_reconAlgorithm.get(); }
		SharedImageSet& projections() const { return m_projections; }

		void configure(const Properties* properties) override
		{
			if (properties)
				Base::configure(properties);
		}
		/// The embedded reconstruction's block and an optimiser's block are hidden from the user.
		void configuration(Properties* properties) const override
		{
			if (!properties)
				return;
			Base::configuration(properties);
			for (const char* name : {"reconAlgorithm", "Optimizer"})
				if (Properties* block = properties->subProperties(name, false))
				{
					auto attributes = block->attributes();
					attributes.emplace_back("hidden", "true");
					block->setAttributes(std::move(attributes));
				}
		}
		bool survivesDataDeletion(const Data* data) const override
		{
			if (const ReconstructionAlgorithm* recon = m_reconAlgorithm.get(); recon && !recon->survivesDataDeletion(data))
				return false;
			if (data == &m_projections)
				return false;
			return Base::survivesDataDeletion(data);
		}
		void setProgress(Progress* progress) override
		{
			Base::setProgress(progress);
			if (auto* recon = getReconAlgorithm())
				recon->setProgress(progress);
		}

	protected:
		SubProperty<std::unique_ptr<ReconstructionAlgorithm>> m_reconAlgorithm{"reconAlgorithm", nullptr, this};
		SharedImageSet& m_projections;
		std::unique_ptr<SharedImageSet> m_ownedProjections;
	};
}
