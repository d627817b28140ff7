#include "solvers/MLVolumeInference.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/Algorithm.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion::CT
{
	namespace
	{
		void logError(const std::string& message) { Log::log(Log::Error, "", message); }

		/// Why the prediction cannot replace the solution's images; empty when it can.
		std::string mismatch(const SharedImageSet& prediction, const SharedImageSet& solution)
		{
			if (prediction.size() > solution.size())
				return "it has " + std::to_string(prediction.size()) + " images for " + std::to_string(solution.size());
			for (int i = 0; i < prediction.size(); ++i)
			{
				const SharedImage* p = prediction.get(i);
				const SharedImage* s = solution.get(i);
				if (!p || !s || !p->descriptor().isApprox(s->descriptor(), ImageDescriptor::IgnoreSpacing | ImageDescriptor::IgnoreShiftScale | ImageDescriptor::IgnoreMetric))
					return "image " + std::to_string(i) + " differs in size, pixel type or channels";
			}
			return {};
		}
	}

	MLVolumeInference::MLVolumeInference(std::string configPath, Event target)
		: EventHandlerWithTarget(target)
		, m_configPath(std::move(configPath))
	{
	}

	MLVolumeInference::~MLVolumeInference() = default;

	void MLVolumeInference::computeEvent(SharedImageSet& solution, Progress* progress)
	{
		std::unique_ptr<Algorithm> model = FactoryRegistry::instantiateAlgorithm("ML.MachineLearningModel", DataList{&solution});
		if (!model)
		{
			logError("Failed to find 'Apply Machine Learning Model'. Either ML plugin is not registered or data is not compatible.");
			return;
		}
		model->setProgress(progress);
		Properties config;
		config.setParam("configPath", m_configPath);
		model->configure(&config);
		model->compute();
		if (!Algorithm::isSuccess(model->status()))
		{
			logError("Prediction failed: " + Algorithm::statusText(model->status()) + ".");
			return;
		}
		OwningDataList output = model->takeOutput();
		const std::unique_ptr<SharedImageSet> prediction = output.extractFirst<SharedImageSet>();
		if (!prediction)
		{
			logError("Failed to return output from prediction engine.");
			return;
		}
		if (const std::string why = mismatch(*prediction, solution); !why.empty())
		{
			logError("Prediction does not fit the volume: " + why + ".");
			return;
		}
		for (int i = 0; i < prediction->size(); ++i)
			solution.replace(i, prediction->getShared(i));
	}
}
