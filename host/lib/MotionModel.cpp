/*
 * Maps a flat parameter vector to one rigid transformation per frame, and back. frameWeights
 * expresses each frame's pose as a weighted sum of at most two control points; evaluate uses those
 * weights forwards, and fit puts the same weights into a linear system to recover the control
 * points from given transformations. optimize lets an optimiser search the vector, starting at
 * currentParameters and ending with applyParameters. The vector's length follows from the
 * settings, so a vector made under other settings may no longer fit.
 */
#include "host/lib/MotionModel.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/Optimizer.h"
#include "host/lib/Pose.h"

#include <Eigen/QR>

#include <algorithm>
#include <cmath>

namespace Kestrion
{
	namespace
	{
		constexpr const char* kCategory = "MotionModel";

		// Spreads the locations over the open interval, leaving 0 and 1 to the end knots: a count
		// of 3 gives 0.25, 0.5 and 0.75.
		std::vector<double> evenLocations(int count)
		{
			std::vector<double> locations(static_cast<size_t>(std::max(count, 0)));
			for (size_t j = 0; j < locations.size(); ++j)
				locations[j] = double(j + 1) / double(locations.size() + 1);
			return locations;
		}
	}

	MotionModel::MotionModel() = default;

	MotionModel::MotionModel(int numFrames) { setNumFrames(numFrames); }

	// Members are listed by hand here and in operator=, so a new setting or field has to be added
	// in both places to be copied.
	MotionModel::MotionModel(const MotionModel& other)
		: Configurable(other)
		, p_numControlPoints(other.p_numControlPoints)
		, p_useFirstControlPoint(other.p_useFirstControlPoint)
		, p_useLastControlPoint(other.p_useLastControlPoint)
		, p_optimizeCPPositions(other.p_optimizeCPPositions)
		, p_linkLastCPWithPrevious(other.p_linkLastCPWithPrevious)
		, p_blockMode(other.p_blockMode)
		, m_transformations(other.m_transformations)
		, m_activeDofs(other.m_activeDofs)
		, m_innerLocations(other.m_innerLocations)
		, m_currentParameters(other.m_currentParameters)
		, m_numFrames(other.m_numFrames)
	{
	}

	MotionModel& MotionModel::operator=(const MotionModel& other)
	{
		if (this == &other)
			return *this;
		Configurable::operator=(other);
		p_numControlPoints = other.p_numControlPoints;
		p_useFirstControlPoint = other.p_useFirstControlPoint;
		p_useLastControlPoint = other.p_useLastControlPoint;
		p_optimizeCPPositions = other.p_optimizeCPPositions;
		p_linkLastCPWithPrevious = other.p_linkLastCPWithPrevious;
		p_blockMode = other.p_blockMode;
		m_transformations = other.m_transformations;
		m_activeDofs = other.m_activeDofs;
		m_innerLocations = other.m_innerLocations;
		m_currentParameters = other.m_currentParameters;
		m_numFrames = other.m_numFrames;
		return *this;
	}

	MotionModel::~MotionModel() = default;

	void MotionModel::configure(const Properties* p)
	{
		if (!p)
			return;
		Configurable::configure(p);
		// The frame count is saved with the settings: without it a reloaded model would cover one
		// frame and every later frame would find no transformation.
		int frames = 0;
		// An unchanged count is skipped because setNumFrames returns every frame to the identity
		// and would discard the current motion.
		if (p->param("numFrames", frames) && frames >= 0 && frames != m_numFrames)
		{
			setNumFrames(frames);
			signalParametersChanged.emitSignal();
		}
	}

	void MotionModel::configuration(Properties* p) const
	{
		if (!p)
			return;
		Configurable::configuration(p);
		p->setParam("numFrames", m_numFrames);
		p->setParamAttributes("numFrames", {{"hidden", "true"}});
	}

	void MotionModel::setNumFrames(int numFrames)
	{
		m_numFrames = std::max(numFrames, 0);
		m_transformations.assign(static_cast<size_t>(m_numFrames), Eigen::Matrix4d::Identity());
	}

	int MotionModel::numberOfControlPointsToOptimize() const
	{
		// A linked last control point borrows its pose from another one and so adds no parameters.
		const bool ownLast = p_useLastControlPoint.value() && !p_linkLastCPWithPrevious.value();
		return std::max(p_numControlPoints.value(), 0) + (p_useFirstControlPoint.value() ? 1 : 0) + (ownLast ? 1 : 0);
	}

	int MotionModel::numberOfControlPointLocationsToOptimize() const { return p_optimizeCPPositions.value() ? std::max(p_numControlPoints.value(), 0) : 0; }

	// With the default settings b is 3 + 1 + 1 = 5, giving 30 values; optimising the three inner
	// locations as well makes it 33.
	int MotionModel::numberOfParameters() const { return 6 * numberOfControlPointsToOptimize() + numberOfControlPointLocationsToOptimize(); }

	// Takes the locations from `values` when they are parameters, else the stored ones if their
	// number still fits the settings, else even spacing. A non-null `values` must hold
	// numberOfParameters() entries, since the locations are read from behind the 6 b pose values.
	std::vector<double> MotionModel::innerLocations(const double* values) const
	{
		const int inner = std::max(p_numControlPoints.value(), 0);
		const int c = numberOfControlPointLocationsToOptimize();
		if (c > 0 && values)
			return std::vector<double>(values + 6 * numberOfControlPointsToOptimize(), values + 6 * numberOfControlPointsToOptimize() + c);
		if (m_innerLocations.size() == static_cast<size_t>(inner))
			return m_innerLocations;
		return evenLocations(inner);
	}

	std::vector<MotionModel::Weight> MotionModel::frameWeights(int f, const std::vector<double>& inner) const
	{
		// Knots ordered by location; a knot's control point is -1 where the pose is fixed to the identity.
		struct Knot
		{
			double location;
			int controlPoint;
		};
		const bool first = p_useFirstControlPoint.value();
		std::vector<Knot> knots;
		knots.push_back({0.0, first ? 0 : -1});
		// The control point index follows the parameter order, not the location, so sorting the
		// knots does not change which pose values a knot refers to.
		for (size_t j = 0; j < inner.size(); ++j)
			knots.push_back({inner[j], int(j) + (first ? 1 : 0)});
		auto byLocation = [](const Knot& a, const Knot& b) { return a.location < b.location; };
		// Inner locations can pass one another during an optimisation. This sort has to come
		// before the link below, which takes the control point of the rearmost knot.
		std::stable_sort(knots.begin(), knots.end(), byLocation);
		int last = -1;
		if (p_useLastControlPoint.value())
			last = p_linkLastCPWithPrevious.value() ? knots.back().controlPoint : numberOfControlPointsToOptimize() - 1;
		knots.push_back({1.0, last});
		// Sorted again because an inner location may lie beyond 1.
		std::stable_sort(knots.begin(), knots.end(), byLocation);

		const double t = m_numFrames > 1 ? double(f) / double(m_numFrames - 1) : 0.0;
		size_t a = 0;
		// Finds the last knot at or before t. One always exists, since a knot sits at 0 and t is
		// never negative.
		while (a + 1 < knots.size() && knots[a + 1].location <= t)
			++a;
		std::vector<Weight> weights;
		auto add = [&](const Knot& k, double w) {
			// An identity knot has an all-zero pose, so leaving it out of the sum has the same
			// effect as adding it.
			if (k.controlPoint >= 0 && w != 0.0)
				weights.push_back({k.controlPoint, w});
		};
		// Holds the pose in block mode, and also when no later knot is left, as for the last frame
		// at t = 1. The last test keeps the division below from a zero distance.
		if (p_blockMode.value() || a + 1 == knots.size() || knots[a + 1].location <= knots[a].location)
		{
			add(knots[a], 1.0);
			return weights;
		}
		// With knots at 0, 0.25, 0.5, 0.75 and 1 and 11 frames, frame 4 has t = 0.4 and w = 0.15 /
		// 0.25 = 0.6: control point 1 counts 0.4 and control point 2 counts 0.6.
		const double w = (t - knots[a].location) / (knots[a + 1].location - knots[a].location);
		add(knots[a], 1.0 - w);
		add(knots[a + 1], w);
		return weights;
	}

	// Expects a vector of numberOfParameters() values; the callers see to its length.
	void MotionModel::evaluate(const std::vector<double>& values)
	{
		const std::vector<double> inner = innerLocations(values.data());
		m_transformations.resize(static_cast<size_t>(m_numFrames));
		for (int f = 0; f < m_numFrames; ++f)
		{
			double pose[6] = {0, 0, 0, 0, 0, 0};
			for (const Weight& w : frameWeights(f, inner))
				for (int d = 0; d < 6; ++d)
					pose[d] += w.weight * values[size_t(6 * w.controlPoint + d)];
			// Clears inactive values here too, because the vector may carry non-zero entries for
			// them.
			for (int d = 0; d < 6; ++d)
				if (!m_activeDofs[size_t(d)])
					pose[d] = 0.0;
			m_transformations[size_t(f)] = Pose::eulerToMat(pose);
		}
	}

	bool MotionModel::applyParameters(int count, const double* values)
	{
		if (count != numberOfParameters() || (count > 0 && !values))
		{
			Log::logLazy(Log::Error, kCategory, [&] {
				return "Expected " + std::to_string(numberOfParameters()) + " motion parameters, got " + std::to_string(count) + ".";
			});
			return false;
		}
		// Both checks come before any member changes, so a refused vector leaves the model as it
		// was.
		std::vector<double> v(values, values + count);
		if (!std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); }))
		{
			Log::log(Log::Error, kCategory, "Refusing motion parameters that are not finite.");
			return false;
		}
		// Keeps the locations outside the vector too, so they still apply once
		// "optimizeCPPositions" is switched off.
		if (numberOfControlPointLocationsToOptimize() > 0)
			m_innerLocations = innerLocations(v.data());
		evaluate(v);
		m_currentParameters = std::move(v);
		return true;
	}

	bool MotionModel::fit(const MatrixList& transformations, bool keepLocations)
	{
		if (!std::all_of(transformations.begin(), transformations.end(), [](const Eigen::Matrix4d& m) { return m.allFinite(); }))
		{
			Log::log(Log::Error, kCategory, "Cannot fit the motion model to transformations that are not finite.");
			return false;
		}
		// Must come before the weights are computed, as frameWeights derives a frame's location
		// from m_numFrames.
		setNumFrames(int(transformations.size()));
		const int inner = std::max(p_numControlPoints.value(), 0);
		if (!keepLocations || m_innerLocations.size() != static_cast<size_t>(inner))
			m_innerLocations = evenLocations(inner);

		// The frames' pose values are linear in the control points' pose values: solve A P = Y for
		// the poses P (b x 6), minimum-norm where control points see no frame.
		const int b = numberOfControlPointsToOptimize();
		Eigen::MatrixXd A = Eigen::MatrixXd::Zero(m_numFrames, b);
		Eigen::MatrixXd Y(m_numFrames, 6);
		for (int f = 0; f < m_numFrames; ++f)
		{
			for (const Weight& w : frameWeights(f, m_innerLocations))
				A(f, w.controlPoint) += w.weight;
			double pose[6];
			Pose::matToEuler(transformations[size_t(f)], pose);
			for (int d = 0; d < 6; ++d)
				Y(f, d) = m_activeDofs[size_t(d)] ? pose[d] : 0.0;
		}
		// Zeros remain as the poses when there are no frames or no control points to solve for.
		std::vector<double> values(static_cast<size_t>(numberOfParameters()), 0.0);
		if (b > 0 && m_numFrames > 0)
		{
			// Solves all six pose values at once, one column of Y each, since they share the
			// weights in A.
			const Eigen::MatrixXd P = A.completeOrthogonalDecomposition().solve(Y);
			for (int j = 0; j < b; ++j)
				for (int d = 0; d < 6; ++d)
					values[size_t(6 * j + d)] = P(j, d);
		}
		const int c = numberOfControlPointLocationsToOptimize();
		// evaluate reads the locations back from the vector, so they have to be filled in before
		// it runs.
		for (int j = 0; j < c; ++j)
			values[size_t(6 * b + j)] = m_innerLocations[size_t(j)];
		evaluate(values);
		m_currentParameters = std::move(values);
		return true;
	}

	std::vector<double> MotionModel::currentParameters() const
	{
		// A stored vector of another length belongs to earlier settings and is not used.
		if (m_currentParameters.size() == static_cast<size_t>(numberOfParameters()))
			return m_currentParameters;
		std::vector<double> values(static_cast<size_t>(numberOfParameters()), 0.0);
		const std::vector<double> inner = innerLocations(nullptr);
		const int b = numberOfControlPointsToOptimize();
		for (int j = 0; j < numberOfControlPointLocationsToOptimize(); ++j)
			values[size_t(6 * b + j)] = inner[size_t(j)];
		return values;
	}

	std::vector<double> MotionModel::controlPointLocations() const
	{
		// Listed in parameter order, not sorted by location. A linked last control point is
		// included, so the list can be one longer than b.
		std::vector<double> locations;
		if (p_useFirstControlPoint.value())
			locations.push_back(0.0);
		for (double l : innerLocations(nullptr))
			locations.push_back(l);
		if (p_useLastControlPoint.value())
			locations.push_back(1.0);
		return locations;
	}

	bool MotionModel::optimize(Optimizer& optimizer)
	{
		if (optimizer.dimension() != numberOfParameters())
		{
			Log::logLazy(Log::Error, kCategory, [&] {
				return "Optimizer dimension " + std::to_string(optimizer.dimension()) + " does not match the model's " + std::to_string(numberOfParameters()) +
				       " parameters";
			});
			return false;
		}
		// Pose values the model holds at 0 are not worth an evaluation.
		std::vector<bool> selection = optimizer.selection();
		const int poses = numberOfControlPointsToOptimize();
		// Only pose entries are switched off; the location entries behind them keep the caller's
		// selection.
		for (int j = 0; j < poses; ++j)
			for (int k = 0; k < 6; ++k)
				if (!m_activeDofs[size_t(k)])
					selection[size_t(6 * j + k)] = false;
		const std::vector<bool> previous = optimizer.selection();
		optimizer.setSelection(selection);
		// run takes its starting point from x and leaves its answer there.
		std::vector<double> x = currentParameters();
		const Optimizer::Result result = optimizer.run(x);
		optimizer.setSelection(previous);
		// The cost function has been applying candidates to this model, so x is applied once more
		// to replace whichever came last.
		applyParameters(x);
		return result != Optimizer::Failed;
	}
}
