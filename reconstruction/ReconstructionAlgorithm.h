#pragma once
// The user's reconstruction: built on one cone-beam projection set and, optionally, an initial
// volume (modality 2). It owns the output volume, builds the GL projector between the volume and
// the projections, creates the optimisation problem and the solver by name ("problem" and
// "solver", "none" for neither) and runs the solve.
//
// A problem change always drops the solver, and the solver's choice list becomes the names whose
// compatibility test accepts the new problem. A solver name that does not fit the problem (or is
// not registered) is refused, never replaced by another: no solver is made, the refusal is logged
// and every compute fails with it until a solver that fits is chosen. Projector settings survive
// a problem change.
//
// The volume: "reconSize" of the projections' metadata (512 when it is 0) over the volume width
// gives the voxel size; with the legacy geometry it is centred on the iso-centre. Its image is
// made at the first compute that has a solver after a change of its description, so the set is
// empty until then. A solve that
// fails or is cancelled leaves status 1 and the volume is not handed out: takeOutput returns an
// empty list until a solve succeeds.
//
// Region-of-interest mode ("regionOfInterestEnabled") adds a second, coarse image to the volume set:
// the outer region, which takes up what lies around the fine volume (image 0) so that it is not
// smeared into it. Its spacing is snapped so that the fine volume covers a whole number of outer
// voxels, and its box grows outwards to whole outer voxels around the fine volume's footprint. Its
// mask in the volume set is an inverted cropping mask: the footprint is masked out and only the
// shell around it counts. An initial volume of two images brings its own outer region (and the
// mask it has there), which is never rebuilt.
//
// Settings: the four parameters, "OptimizationProblem" (the problem's block), the solver's own
// settings in the algorithm's block, "VolumeDescriptor" ("type", "width", "height", "slices",
// "spacing", "center" in mm, and the hidden "channels", "shift", "scale", "metric") and
// "ROIVolumeDescriptor", the same for the requested outer region (hidden while the mode is off).
// Every change of either description, through the setters or the settings, is announced by the
// parameters-changed signal. A size below 1, a spacing that is not positive and finite or an
// unknown pixel type given in the settings is refused: the configuration shows the value given,
// the host's check of the limits names it, and every compute fails with it (status 2) until a
// valid value is given. A volume larger than the memory of the machine is refused in the same way
// before anything is allocated. Without a description the default volume is used with a warning.
//
// A volume of an integer pixel type is shown through the set's 2D display options with the level
// and window of the last rebuild, which reset to (0, 1).
//
// Projections without cone-beam metadata are refused: the refusal is logged, no problem is built
// on them and every compute fails with it.
#include "frame/sdk/Parameter.h"
#include "frame/sdk/SignalImpl.h"
#include "host/core/SignalConnection.h"
#include "host/lib/Algorithm.h"
#include "host/lib/ImageDescriptor.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class OptimizationProblem;
	class Solver;

	class ReconstructionAlgorithm : public Algorithm, public SignalReceiver
	{
	public:
		/// `projections` must carry cone-beam metadata and outlive the algorithm; `initial` may be null.
		ReconstructionAlgorithm(SharedImageSet& projections, SharedImageSet* initial = nullptr);
		~ReconstructionAlgorithm() override;

		/// One cone-beam projection set (kind image set, modality 1), optionally with a volume of modality 2.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		void compute() override;
		/// The volume after a successful solve; empty otherwise and on a second call.
		OwningDataList takeOutput() override;
		/// False for the volume set (handed out or not) and for the projections it reconstructs.
		bool survivesDataDeletion(const Data* data) const override;

		SharedImageSet* reconstruction() const { return m_volume; }
		/// The initial volume the algorithm was built with, or null.
		const SharedImageSet* initialVolume() const { return m_initial; }
		const SharedImageSet& measurements() const { return m_projections; }
		OptimizationProblem* problem() const { return m_problem.get(); }
		Solver* solver() const { return m_solver.get(); }

		const ImageDescriptorWorld& volumeDescriptor() const { return m_volumeDescriptor; }
		/// Copies the descriptor unless it equals the current one; rebuilds the volume now or, with
		/// `defer`, before the next compute.
		void setVolumeDescriptor(const ImageDescriptorWorld& descriptor, bool defer = false);
		/// Rebuilds the volume image from the descriptor (or from the initial volume), and the outer
		/// region with it in region-of-interest mode.
		void updateVolume();

		/// The requested outer region (layout and centre; the spacing is snapped when it is built).
		const ImageDescriptorWorld& outerRegionVolumeDescriptor() const { return m_outerDescriptor; }
		/// Copies the descriptor; rebuilds the outer region now or, with `defer`, before the next compute.
		void setOuterRegionVolumeDescriptor(const ImageDescriptorWorld& descriptor, bool defer = false);
		/// Rebuilds the outer region (image 1) in region-of-interest mode; nothing otherwise.
		void updateRegionOfInterestVolume();

		/// Level and window given to the 2D display options of an integer volume.
		double level() const { return m_level; }
		double window() const { return m_window; }

		Parameter<std::string> p_problem{"problem", "none", this};
		Parameter<std::string> p_solver{"solver", "none", this};
		Parameter<bool> p_regionOfInterestEnabled{"regionOfInterestEnabled", false, this};
		Parameter<Eigen::Vector2d> p_shiftAndScale{"shiftAndScale", Eigen::Vector2d(0.0, 1.0), this};

		/// Emitted when configure changed the volume's description.
		SignalImpl<false> signalVolumeChanged;

	private:
		void problemChanged();
		void solverChanged();
		void setSolverChoices(const std::string& values);
		void regionOfInterestChanged();
		bool initialHasOuterRegion() const;
		void configureDescriptors(const Properties& properties);

		ImageDescriptorWorld m_volumeDescriptor;
		ImageDescriptorWorld m_outerDescriptor;
		bool m_volumeDirty = false;
		bool m_outerDirty = false;
		std::unique_ptr<OptimizationProblem> m_problem;
		std::unique_ptr<Solver> m_solver;
		/// Why the chosen solver was not made (empty when it was, or none was chosen).
		std::string m_solverRefusal;
		SharedImageSet& m_projections;
		SharedImageSet* m_initial;
		std::unique_ptr<SharedImageSet> m_output;
		SharedImageSet* m_volume = nullptr;
		bool m_solved = false;
		double m_level = 0.0;
		double m_window = 1.0;
		/// Why the projections cannot be reconstructed (empty when they can).
		std::string m_projectionsRefusal;
		/// Descriptor values given in the settings and refused, by key, with the text given.
		std::map<std::string, std::string> m_volumeRefused;
		std::map<std::string, std::string> m_outerRefused;
		/// The volume was described by the settings, a setter or an initial volume, not the default.
		bool m_volumeGiven = false;
		/// Why no volume can be made for a solve (a refused description, too little memory), as
		/// "VolumeDescriptor/KEY = VALUE: reason"; empty when it can.
		std::string volumeRefusal() const;
	};
}
