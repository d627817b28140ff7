#pragma once
// A smooth rigid motion over the frames of one acquisition, described by control points.
//
// The model covers `numFrames` frames; frame f sits at the relative location f / (numFrames - 1)
// along the acquisition (0 for a single frame). Control points carry six pose values each
// (translation x, y, z in mm, then the three Euler angles of the host Pose convention, degrees)
// at a relative location. The pose values of a frame are interpolated linearly between the two
// neighbouring control points ("blockMode": held at the value of the last control point at or
// before the frame), and the frame's transformation is Pose::eulerToMat of them.
//
// Control points, in the order of their pose values in the parameter vector:
// - a first control point at location 0 when "useFirstControlPoint" is set (otherwise the pose
//   at location 0 is fixed to the identity);
// - "numControlPoints" inner control points; their locations are the last entries of the
//   parameter vector when "optimizeCPPositions" is set, otherwise their current locations
//   (evenly spread over the open interval (0, 1) unless a fit kept others);
// - a last control point at location 1 when "useLastControlPoint" is set and
//   "linkLastCPWithPrevious" is not. When it is linked, location 1 repeats the pose of the
//   control point before it; without "useLastControlPoint" it is fixed to the identity.
// The parameter vector is thus 6 b pose values followed by c locations (b and c below).
// Inactive pose values (activeDofs) are held at 0.
//
// The model's change signal is its configurable signal: it fires when a setting changes and when
// a configuration changes the frame count. Applying parameters or fitting changes the per-frame
// transformations without a signal.
#include "frame/sdk/Parameter.h"
#include "host/core/Configurable.h"

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <vector>

namespace Kestrion
{
	class Optimizer;

	class MotionModel : public Configurable
	{
	public:
		using MatrixList = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;

		/// A model over no frames.
		MotionModel();
		/// A model over `numFrames` frames (negative counts as 0), every frame at the identity.
		explicit MotionModel(int numFrames);
		MotionModel(const MotionModel& other);
		MotionModel& operator=(const MotionModel& other);
		~MotionModel() override;

		/// The six settings, then the frame count under the hidden key "numFrames".
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		Parameter<int> p_numControlPoints{"numControlPoints", 3, this};
		Parameter<bool> p_useFirstControlPoint{"useFirstControlPoint", true, this};
		Parameter<bool> p_useLastControlPoint{"useLastControlPoint", true, this};
		Parameter<bool> p_optimizeCPPositions{"optimizeCPPositions", false, this};
		Parameter<bool> p_linkLastCPWithPrevious{"linkLastCPWithPrevious", false, this};
		Parameter<bool> p_blockMode{"blockMode", false, this};

		int numFrames() const { return m_numFrames; }
		/// Resizes the per-frame list; every frame returns to the identity. No change signal.
		void setNumFrames(int numFrames);

		/// Control points whose pose is a parameter (b).
		int numberOfControlPointsToOptimize() const;
		/// Control-point locations that are parameters (c): the inner control points when
		/// "optimizeCPPositions" is set, otherwise none.
		int numberOfControlPointLocationsToOptimize() const;
		/// 6 b + c.
		int numberOfParameters() const;

		/// Recomputes the per-frame transformations from a parameter vector of numberOfParameters()
		/// values. A vector of another length or with a non-finite value is refused with an error
		/// (false) and nothing changes.
		bool applyParameters(int count, const double* values);
		bool applyParameters(const std::vector<double>& values) { return applyParameters(int(values.size()), values.data()); }

		/// Sets the model, in the least-squares sense, to the given per-frame transformations (one per
		/// frame; the frame count follows the list). With `keepLocations` the inner control points stay
		/// where they are, so that a later optimisation of their locations starts from there;
		/// otherwise they return to even spacing. Pose values of frames the control points cannot
		/// reach are matched with the smallest control-point poses. False (nothing changed) when a
		/// transformation is not finite.
		bool fit(const MatrixList& transformations, bool keepLocations);

		/// Runs the optimiser (whose cost function applies its candidates to this model) from the
		/// current parameters, with the pose values of inactive degrees of freedom held and then applies the vector it returns, so that the model ends on the
		/// optimiser's answer. False, with an error and nothing run, when the optimiser's dimension is
		/// not numberOfParameters(); false too when the run failed (no evaluation succeeded).
		bool optimize(Optimizer& optimizer);

		/// The parameter vector last applied or fitted; before that, or after the settings changed its
		/// length, zero poses and the current inner locations.
		std::vector<double> currentParameters() const;
		/// Locations (0 to 1) of the control points that carry a pose: the first one, the inner ones,
		/// the last one, as far as they are in use.
		std::vector<double> controlPointLocations() const;

		/// One transformation per frame, from the last applyParameters or fit.
		const MatrixList& transformations() const { return m_transformations; }
		MatrixList& transformations() { return m_transformations; }
		/// Which of the six pose values move (translation x, y, z, angles 1 to 3).
		const std::vector<bool>& activeDofs() const { return m_activeDofs; }
		std::vector<bool>& activeDofs() { return m_activeDofs; }

	private:
		struct Weight
		{
			int controlPoint; ///< index into the b pose control points
			double weight;
		};
		/// The pose control points that make up frame f's pose values, with their weights.
		std::vector<Weight> frameWeights(int f, const std::vector<double>& innerLocations) const;
		std::vector<double> innerLocations(const double* values) const;
		void evaluate(const std::vector<double>& values);

		MatrixList m_transformations;
		std::vector<bool> m_activeDofs = std::vector<bool>(6, true);
		std::vector<double> m_innerLocations;
		std::vector<double> m_currentParameters;
		int m_numFrames = 0;
	};
}
