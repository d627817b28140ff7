#pragma once
// Base of every algorithm the host runs. The host creates it through a factory on the data the
// user selected, then calls configure, setProgress, compute, status and takeOutput; statuses 0
// and -1 count as success.
#include "host/core/Configurable.h"
#include "host/lib/Data.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Kestrion
{
	class Progress;

	class Algorithm : public Configurable
	{
	public:
		enum Status : int
		{
			Unknown = -1,
			Success = 0,
			Error = 1,
			/// The input or the settings cannot be used.
			Unusable = 2,
			Cancelled = 3
		};

		/// Where the host got the algorithm from.
		struct FactoryInfo
		{
			std::string id;
			std::string name;
			/// The input the algorithm was created on (not owned).
			DataList data;
		};

		Algorithm() = default;
		~Algorithm() override;

		virtual void compute() = 0;
		virtual int status() const { return m_status; }
		/// Hands the results over; a second call returns what was made since.
		virtual OwningDataList takeOutput() { return {}; }
		virtual void setProgress(Progress* progress) { m_progress = progress; }
		Progress* progress() const { return m_progress; }

		const FactoryInfo& factoryInfo() const { return m_factoryInfo; }
		void setFactoryInfo(FactoryInfo info) { m_factoryInfo = std::move(info); }

		/// The first setting of the algorithm's configuration that breaks its declared limits, as
		/// "KEY = VALUE: reason" (SettingLimits); hosts ask before compute and refuse to run.
		std::optional<std::string> settingsProblem() const;

		static bool isSuccess(int status) { return status == Success || status == Unknown; }

		/// Asked by the host before it deletes data: false when the algorithm cannot go on without
		/// it, and the host then closes the algorithm first. By default the algorithm does not
		/// survive the deletion of an input it was created on.
		virtual bool survivesDataDeletion(const Data* data) const;

		/// Emitted by an algorithm when it has made new results (for views that show them).
		SignalImpl<false> signalChanged;
		/// "success", "error", "unusable input or settings", "cancelled", or the number.
		static std::string statusText(int status);

		/// A named operation the user can trigger besides compute, returning an algorithm status.
		struct Action
		{
			std::string id;
			std::string label;
			std::function<int()> run;
		};
		/// The actions in registration order.
		const std::vector<Action>& actions() const { return m_actions; }
		/// Runs the action of that id and returns its status; an unknown id logs an error and
		/// returns Unusable.
		int runAction(const std::string& id);

		/// Offers the member of T under id and label. Nothing happens when the algorithm is not a T
		/// or the id is taken.
		template <class T>
		void registerAction(const std::string& id, const std::string& label, int (T::*member)())
		{
			auto* object = dynamic_cast<T*>(this);
			if (!object || !member)
				return;
			addAction(id, label, [object, member] { return (object->*member)(); });
		}

	protected:
		int m_status = Unknown;
		Progress* m_progress = nullptr;

	private:
		void addAction(const std::string& id, const std::string& label, std::function<int()> run);

		FactoryInfo m_factoryInfo;
		std::vector<Action> m_actions;
	};
}
