#pragma once
// Lets a learned model take part in an iterative reconstruction: at its target event the handler
// runs the host's model algorithm "ML.MachineLearningModel" on the current solution, configured
// with the model's configuration file, and replaces the solution's images by the prediction's.
//
// Nothing in the plug-in installs it: a caller appends one to a solver's handlers after the
// built-in ones. The solution is left as it is, with an error in the log, when the model algorithm
// is missing or refuses the data, fails, returns no image set, or returns images that do not fit
// the solution (more images than it has, or images of another size, pixel type or channel
// count): later passes would otherwise run on volumes of the wrong shape.
#include "solvers/EventHandler.h"

#include <string>

namespace Kestrion::CT
{
	class MLVolumeInference : public EventHandlerWithTarget
	{
	public:
		MLVolumeInference(std::string configPath, Event target);
		~MLVolumeInference() override;

		const std::string& configPath() const { return m_configPath; }

	protected:
		void computeEvent(SharedImageSet& solution, Progress* progress) override;

	private:
		std::string m_configPath;
	};
}
