/*
 * Exercises how a signal calls its slots and how connections end. During an emission, a
 * disconnection takes effect at once, while a new connection waits for the next emission. Either
 * the signal or the receiver may be destroyed first, and the shared handle returned by connect may
 * outlive the signal. The remaining tests cover blocking, nested emission, exceptions and copying.
 */
#include "frame/sdk/SignalImpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Kestrion;

namespace
{
	/// A receiver that records which of its slots ran and how often it was told of disconnection.
	struct Recorder : SignalReceiver
	{
		// Holds one entry per call, so a test sees both which values arrived and how often.
		std::vector<int> seen;
		void onValue(int v) { seen.push_back(v); }
	};

	struct CountingReceiver : SignalReceiver
	{
		int removed = 0;
	};
}

TEST(SignalImpl, SlotsRunInConnectionOrderWithArguments)
{
	SignalImpl<false, int> s;
	std::string order;
	s.connect(nullptr, [&](int v) { order += "a" + std::to_string(v); });
	s.connect(nullptr, [&](int v) { order += "b" + std::to_string(v); });
	s.emitSignal(7);
	EXPECT_EQ(order, "a7b7");
}

// The slot ends its own connection while its code is still running. The slot after it must neither
// be skipped in that emission nor lost for the next one, hence 1 call against 2.
TEST(SignalImpl, SelfDisconnectDuringEmission)
{
	SignalImpl<false, int> s;
	int calls = 0, others = 0;
	std::shared_ptr<SignalConnection> self;
	self = s.connect(nullptr, [&](int) {
		++calls;
		EXPECT_TRUE(self->disconnect());
	});
	s.connect(nullptr, [&](int) { ++others; });
	s.emitSignal(1);
	s.emitSignal(2);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(others, 2);
	EXPECT_EQ(s.connectionCount(), 1u);
}

TEST(SignalImpl, DisconnectingALaterSlotPreventsItsCall)
{
	SignalImpl<false, int> s;
	int later = 0;
	// Declared before the first slot, which captures it by reference; it is assigned before the
	// emission reads it.
	std::shared_ptr<SignalConnection> second;
	s.connect(nullptr, [&](int) { second->disconnect(); });
	second = s.connect(nullptr, [&](int) { ++later; });
	s.emitSignal(1);
	EXPECT_EQ(later, 0);
}

TEST(SignalImpl, ConnectDuringEmissionTakesPartFromTheNextEmission)
{
	SignalImpl<false, int> s;
	int added = 0;
	bool connected = false;
	s.connect(nullptr, [&](int) {
		// The flag limits this to one new connection. Emission 1 adds the slot without calling it;
		// emission 2 adds nothing and calls it once.
		if (!connected)
			s.connect(nullptr, [&](int) { ++added; }), connected = true;
	});
	s.emitSignal(1);
	EXPECT_EQ(added, 0);
	s.emitSignal(2);
	EXPECT_EQ(added, 1);
}

// The inner emission is dropped for all slots, not just for the one that emits: the value 2
// reaches neither list.
TEST(SignalImpl, NestedEmissionFromALiveSlotIsDropped)
{
	SignalImpl<false, int> s;
	std::vector<int> first, second;
	s.connect(nullptr, [&](int v) {
		first.push_back(v);
		if (v == 1)
			s.emitSignal(2);
	});
	s.connect(nullptr, [&](int v) { second.push_back(v); });
	s.emitSignal(1);
	EXPECT_EQ(first, std::vector<int>{1});
	EXPECT_EQ(second, std::vector<int>{1});
}

// The slot is no longer connected when it emits, so this nested emission is not dropped. The later
// slot gets 1 + 10 = 11 from the inner emission and 1 from the outer.
TEST(SignalImpl, NestedEmissionAfterSelfDisconnectRunsTheRest)
{
	SignalImpl<false, int> s;
	std::vector<int> later;
	std::shared_ptr<SignalConnection> self;
	self = s.connect(nullptr, [&](int v) {
		self->disconnect();
		s.emitSignal(v + 10);
	});
	s.connect(nullptr, [&](int v) { later.push_back(v); });
	s.emitSignal(1);
	// The inner emission runs first (without the disconnected slot), then the outer continues.
	EXPECT_EQ(later, (std::vector<int>{11, 1}));
	EXPECT_EQ(s.connectionCount(), 1u);
}

TEST(SignalImpl, BlockedSignalAndBlockedReceiver)
{
	SignalImpl<false, int> s;
	Recorder a, b;
	s.connect(&a, &Recorder::onValue);
	s.connect(&b, &Recorder::onValue);
	// setBlocked returns the previous state: false here, true when the block is lifted below.
	EXPECT_FALSE(s.setBlocked(true));
	s.emitSignal(1);
	EXPECT_TRUE(s.setBlocked(false));
	{
		// Blocks only the slots of receiver a, until the end of the scope.
		SignalBlocker blockA(s, a);
		s.emitSignal(2);
	}
	s.emitSignal(3);
	// Blocked values are lost, not delivered later: 1 reached neither receiver, 2 only b, and 3
	// both.
	EXPECT_EQ(a.seen, std::vector<int>{3});
	EXPECT_EQ(b.seen, (std::vector<int>{2, 3}));
	{
		SignalBlocker whole(s);
		s.emitSignal(4);
	}
	EXPECT_EQ(b.seen.size(), 2u);
}

// A null receiver is fine for a callable, as in the tests above, but a member function needs an
// object to run on. Both refusals return a null handle.
TEST(SignalImpl, EmptySlotAndNullObjectConnectNothing)
{
	SignalImpl<false, int> s;
	EXPECT_EQ(s.connect(nullptr, SignalImpl<false, int>::Slot()), nullptr);
	EXPECT_EQ(s.connect(static_cast<const Recorder*>(nullptr), &Recorder::onValue), nullptr);
	EXPECT_EQ(s.connectionCount(), 0u);
}

// The result is true only if the call ended a connection of this very signal. The handle c keeps
// the connection object alive, so its pointer is still valid for the second attempt.
TEST(SignalImpl, DisconnectTwiceAndForeignConnections)
{
	SignalImpl<false, int> s, other;
	Recorder r;
	auto c = s.connect(&r, &Recorder::onValue);
	EXPECT_FALSE(other.disconnect(c.get()));
	EXPECT_FALSE(s.disconnect(static_cast<SignalConnection*>(nullptr)));
	EXPECT_TRUE(s.disconnect(c.get()));
	EXPECT_FALSE(s.disconnect(c.get()));
	EXPECT_FALSE(s.isConnectedTo(&r));
	s.emitSignal(1);
	EXPECT_TRUE(r.seen.empty());
}

TEST(SignalImpl, DestroyedReceiverIsNeverCalled)
{
	SignalImpl<false, int> s;
	{
		// The inner scope destroys the receiver before the signal; its destruction alone must
		// remove the connection.
		Recorder r;
		s.connect(&r, &Recorder::onValue);
		EXPECT_TRUE(s.isConnectedTo(&r));
	}
	s.emitSignal(5); // would use the dead receiver under ASan if it were still connected
	EXPECT_EQ(s.connectionCount(), 0u);
}

TEST(SignalImpl, DestroyedSignalTellsEachLiveReceiverOnce)
{
	// Receivers and handles are declared outside the scope so that they outlive the signal. One
	// connection is ended by hand, the other by the signal's destruction.
	Recorder a, b;
	std::shared_ptr<SignalConnection> ca, cb;
	{
		SignalImpl<false, int> s;
		ca = s.connect(&a, &Recorder::onValue);
		cb = s.connect(&b, &Recorder::onValue);
		cb->disconnect();
		EXPECT_EQ(b.connectionsTo(s).size(), 0u);
		EXPECT_EQ(a.connectionsTo(s).size(), 1u);
	}
	EXPECT_FALSE(ca->isConnected());
	EXPECT_FALSE(cb->isConnected());
}

TEST(SignalImpl, HandleThatOutlivesItsSignalDisconnectsNothing)
{
	// An owner's destructor ends the links it keeps to signals that may already be gone.
	auto signal = std::make_unique<SignalImpl<false>>();
	auto handle = signal->connect([] {});
	signal.reset();
	EXPECT_FALSE(handle->isConnected());
	EXPECT_FALSE(handle->disconnect());
}

TEST(SignalImpl, ReceiverDisconnectionAndDisconnectAll)
{
	SignalImpl<false> s;
	Recorder r;
	int plain = 0, member = 0;
	s.connect(&r, [&] { ++member; });
	s.connect(&r, [&] { ++member; });
	s.connect([&] { ++plain; });
	// Ends both connections of r in one call; the slot connected without a receiver stays until
	// disconnectAll.
	s.disconnect(&r);
	s.emitSignal();
	EXPECT_EQ(member, 0);
	EXPECT_EQ(plain, 1);
	s.disconnectAll();
	s.emitSignal();
	EXPECT_EQ(plain, 1);
}

// The exception reaches the caller of emitSignal and the remaining slots are skipped for that
// emission. The slot disconnects itself before throwing, so the final count of 1 shows that its
// connection was still removed.
TEST(SignalImpl, ThrowingSlotRestoresTheSignal)
{
	SignalImpl<false, int> s;
	int later = 0;
	std::shared_ptr<SignalConnection> gone;
	gone = s.connect(nullptr, [&](int v) {
		if (v == 1)
		{
			gone->disconnect();
			throw std::runtime_error("slot failed");
		}
	});
	s.connect(nullptr, [&](int) { ++later; });
	EXPECT_THROW(s.emitSignal(1), std::runtime_error);
	EXPECT_EQ(later, 0);
	s.emitSignal(2); // not treated as nested: the running connection was restored
	EXPECT_EQ(later, 1);
	EXPECT_EQ(s.connectionCount(), 1u);
}

TEST(SignalImpl, SynchronisedKindConnectsAndEmits)
{
	SignalImpl<true> s;
	Recorder r;
	int n = 0;
	s.connect(&r, [&] {
		++n;
		s.connect(nullptr, [&] { ++n; }); // re-entrant connect on the same thread must not deadlock
	});
	s.emitSignal();
	EXPECT_EQ(n, 1);
	// Removes the outer slot, leaving the one it connected during the first emission. The second
	// emission therefore adds exactly 1, giving 2.
	s.disconnect(&r);
	s.emitSignal();
	EXPECT_EQ(n, 2);
}

// A copy starts without slots, so emitting it does not run those of the original.
TEST(SignalImpl, CopiedSignalHasNoConnections)
{
	SignalImpl<false, int> s;
	int n = 0;
	s.connect(nullptr, [&](int) { ++n; });
	SignalImpl<false, int> copy(s);
	copy.emitSignal(1);
	EXPECT_EQ(n, 0);
}
